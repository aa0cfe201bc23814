#pragma once
extern "C" id objc_getClass(const char* name);
