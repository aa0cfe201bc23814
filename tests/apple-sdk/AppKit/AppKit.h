#pragma once
#include <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

typedef double NSTimeInterval;
typedef CGPoint NSPoint;
extern "C" const NSPoint NSZeroPoint;

typedef NSUInteger NSEventType;
enum { NSEventTypeApplicationDefined = 15, NSEventTypeSystemDefined = 14 };
typedef NSUInteger NSEventModifierFlags;

@interface NSGraphicsContext : NSObject
@end

@interface NSEvent : NSObject
@property(readonly) NSEventType type;
@property(readonly) NSEventModifierFlags modifierFlags;
@property(nullable, readonly) CGEventRef CGEvent;
+ (nullable NSEvent*)otherEventWithType:(NSEventType)type
                               location:(NSPoint)location
                          modifierFlags:(NSEventModifierFlags)flags
                              timestamp:(NSTimeInterval)time
                           windowNumber:(NSInteger)wNum
                                context:(nullable NSGraphicsContext*)unusedPassNil
                                subtype:(short)subtype
                                  data1:(NSInteger)d1
                                  data2:(NSInteger)d2;
@end

#pragma clang assume_nonnull end
