#pragma once
#include <Foundation/Foundation.h>
#pragma clang assume_nonnull begin
typedef NSInteger SMAppServiceStatus;
__attribute__((availability(macos, introduced = 13.0)))
@interface SMAppService : NSObject
@property(class, readonly) SMAppService* mainAppService;
@property(readonly) SMAppServiceStatus status;
- (BOOL)registerAndReturnError:(NSError**)error;
- (BOOL)unregisterAndReturnError:(NSError**)error;
@end
#pragma clang assume_nonnull end
