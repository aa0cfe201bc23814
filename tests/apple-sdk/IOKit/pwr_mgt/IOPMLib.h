#pragma once
#include <CoreFoundation/CoreFoundation.h>
typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
typedef int IOReturn;
enum { kIOPMNullAssertionID = 0 };
enum { kIOReturnSuccess = 0 };
extern "C" {
IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);
}
