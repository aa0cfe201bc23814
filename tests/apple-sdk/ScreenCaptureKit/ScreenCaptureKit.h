#pragma once
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

@class SCStream;
typedef NSInteger SCStreamOutputType;
enum { SCStreamOutputTypeScreen = 0, SCStreamOutputTypeAudio = 1 };
typedef NSString* SCStreamFrameInfo;
extern "C" const SCStreamFrameInfo SCStreamFrameInfoStatus;

@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@end

@interface SCWindow : NSObject
@end

@interface SCShareableContent : NSObject
@property(readonly) NSArray<SCDisplay*>* displays;
+ (void)getShareableContentWithCompletionHandler:(void (^)(SCShareableContent* _Nullable shareableContent,
                                                           NSError* _Nullable error))completionHandler;
@end

@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@end

@interface SCStreamConfiguration : NSObject
@property(assign) size_t width;
@property(assign) size_t height;
@property(assign) OSType pixelFormat;
@property(assign) NSInteger queueDepth;
@property(assign) BOOL showsCursor;
@property(assign) CMTime minimumFrameInterval;
@end

@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end

@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

#pragma clang assume_nonnull end
