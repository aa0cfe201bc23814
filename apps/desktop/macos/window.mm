#include "macos/window.hpp"

#include <string>

#include "desktop/cocoa.hpp"

using corvel::desktop::CommandAnswer;

namespace {

constexpr CGFloat kWidth = 380;
constexpr CGFloat kHeight = 600;

NSString* ns(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

}  // namespace

// A borderless panel that can still take the keyboard focus.
@interface CorvelPanel : NSPanel
@end

@implementation CorvelPanel
- (BOOL)canBecomeKeyWindow {
  return YES;
}
- (BOOL)canBecomeMainWindow {
  return YES;
}
@end

// Focus changes go to the hooks; closing only hides (the window lives as
// long as the application).
@interface CorvelWindowDelegate : NSObject <NSWindowDelegate>
@property(nonatomic) std::function<void()> focusGained;
@property(nonatomic) std::function<void()> focusLost;
@end

@implementation CorvelWindowDelegate
- (void)windowDidBecomeKey:(NSNotification*)notification {
  (void)notification;
  if (self.focusGained) self.focusGained();
}
- (void)windowDidResignKey:(NSNotification*)notification {
  (void)notification;
  if (self.focusLost) self.focusLost();
}
- (BOOL)windowShouldClose:(NSWindow*)window {
  [window orderOut:nil];
  return NO;
}
@end

// The page's commands: the bridge posts `{"name": …, "args": …}` as a JSON
// text and gets the command's JSON result, or its error text as the rejection.
@interface CorvelBridge : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic) std::function<CommandAnswer(const std::string&, const std::string&)> command;
@end

@implementation CorvelBridge
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
  (void)controller;
  // Only the application's own page, in the main frame, is answered.
  NSString* sender = message.frameInfo.request.URL.absoluteString;
  if (!message.frameInfo.isMainFrame || sender == nil ||
      !corvel::desktop::is_page_address(sender.UTF8String != nullptr ? sender.UTF8String : "")) {
    NSLog(@"Corvel: refused a command from a page that is not the application's");
    replyHandler(nil, @"refused: not the application's page");
    return;
  }
  if (![message.body isKindOfClass:[NSString class]]) {
    replyHandler(nil, @"a command must be a JSON text");
    return;
  }
  const char* text = [static_cast<NSString*>(message.body) UTF8String];
  const auto parsed = corvel::desktop::parse_command_message(text != nullptr ? text : "");
  if (!parsed) {
    replyHandler(nil, ns(corvel::desktop::kBadCommandMessage));
    return;
  }
  const CommandAnswer answer = self.command ? self.command(parsed->name, parsed->args)
                                            : CommandAnswer{false, "the application is not ready"};
  if (answer.ok) {
    replyHandler(ns(answer.text), nil);
  } else {
    replyHandler(nil, ns(answer.text));
  }
}
@end

// The window shows its own page and nothing else: any navigation or answer
// outside "corvel://app/" (a dropped link, a script setting `location`, a
// frame) and every new window are refused; a web process that dies is logged
// and the page loaded again.
@interface CorvelPageGuard : NSObject <WKNavigationDelegate, WKUIDelegate>
@end

namespace {

bool is_page_url(NSURL* url) {
  const char* text = url.absoluteString.UTF8String;
  return text != nullptr && corvel::desktop::is_page_address(text);
}

}  // namespace

@implementation CorvelPageGuard
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  const bool own = action.targetFrame != nil && is_page_url(action.request.URL);
  if (!own) NSLog(@"Corvel: refused to leave the page");
  decisionHandler(own ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)response
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler {
  (void)webView;
  decisionHandler(is_page_url(response.response.URL) ? WKNavigationResponsePolicyAllow
                                                     : WKNavigationResponsePolicyCancel);
}
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  NSLog(@"Corvel: the page's web process ended; loading the page again");
  [webView loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(corvel::desktop::kPageUri)]]];
}
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  (void)webView;
  (void)configuration;
  (void)action;
  (void)features;
  return nil;
}
@end

// Serves "corvel://app/<path>" from the page's folder, with the content
// security policy on every answer.
@interface CorvelPageHandler : NSObject <WKURLSchemeHandler>
@property(nonatomic, strong) NSURL* folder;
@end

@implementation CorvelPageHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  NSURL* url = task.request.URL;
  const char* path = url.path.UTF8String;
  const auto file = corvel::desktop::page_file(path != nullptr ? path : "");
  NSData* data = file ? [NSData dataWithContentsOfURL:[self.folder URLByAppendingPathComponent:ns(*file)]] : nil;
  if (data == nil) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
    return;
  }
  NSDictionary* headers = @{
    @"Content-Type" : ns(corvel::desktop::page_content_type(*file)),
    @"Content-Security-Policy" : ns(corvel::desktop::kContentSecurityPolicy),
    @"Content-Length" : [NSString stringWithFormat:@"%lu", static_cast<unsigned long>(data.length)],
  };
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                            statusCode:200
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:headers];
  [task didReceiveResponse:response];
  [task didReceiveData:data];
  [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  (void)webView;
  (void)task;
}
@end

namespace corvel::desktop::macos {

MainWindow::MainWindow(WindowHooks hooks, NSURL* page_folder, NSString* bridge) : hooks_(std::move(hooks)) {
  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  CorvelPageHandler* pages = [[CorvelPageHandler alloc] init];
  pages.folder = page_folder;
  [configuration setURLSchemeHandler:pages forURLScheme:ns(kPageScheme)];
  page_handler_ = pages;

  WKUserContentController* content = configuration.userContentController;
  // The bridge goes into the application's own document only, called with
  // the shell's platform.
  NSString* guarded = [NSString
      stringWithFormat:@"if (location.protocol === \"corvel:\" && location.host === \"app\") {\n%@\n(\"macos\");\n}",
                       bridge];
  WKUserScript* script = [[WKUserScript alloc] initWithSource:guarded
                                                injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                             forMainFrameOnly:YES
                                               inContentWorld:[WKContentWorld pageWorld]];
  [content addUserScript:script];
  CorvelBridge* commands = [[CorvelBridge alloc] init];
  commands.command = hooks_.command;
  [content addScriptMessageHandlerWithReply:commands contentWorld:[WKContentWorld pageWorld] name:@"corvel"];
  bridge_handler_ = commands;

  const NSRect frame = NSMakeRect(0, 0, kWidth, kHeight);
  view_ = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
  CorvelPageGuard* guard = [[CorvelPageGuard alloc] init];
  view_.navigationDelegate = guard;
  view_.UIDelegate = guard;
  guard_ = guard;
  // Nothing may be dropped on the page: a dropped link would be a navigation.
  [view_ unregisterDraggedTypes];

  panel_ = [[CorvelPanel alloc] initWithContentRect:frame
                                          styleMask:NSWindowStyleMaskBorderless
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
  panel_.title = @"Corvel";
  panel_.level = NSFloatingWindowLevel;  // always on top
  panel_.floatingPanel = YES;
  panel_.hidesOnDeactivate = NO;
  panel_.releasedWhenClosed = NO;
  panel_.collectionBehavior = NSWindowCollectionBehaviorMoveToActiveSpace | NSWindowCollectionBehaviorIgnoresCycle;
  panel_.contentView = view_;
  CorvelWindowDelegate* delegate = [[CorvelWindowDelegate alloc] init];
  delegate.focusGained = hooks_.focus_gained;
  delegate.focusLost = hooks_.focus_lost;
  panel_.delegate = delegate;
  delegate_ = delegate;

  [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(kPageUri)]]];
}

MainWindow::~MainWindow() {
  panel_.delegate = nil;
  [view_.configuration.userContentController removeAllScriptMessageHandlers];
  [panel_ orderOut:nil];
}

void MainWindow::show_at(const std::optional<CocoaPoint>& at) {
  if (at) [panel_ setFrameTopLeftPoint:NSMakePoint(at->x, at->y)];
  [NSApp activateIgnoringOtherApps:YES];
  [panel_ makeKeyAndOrderFront:nil];
}

void MainWindow::hide() { [panel_ orderOut:nil]; }

bool MainWindow::visible() const { return panel_.visible; }

double MainWindow::width() const { return panel_.frame.size.width; }

double MainWindow::scale() const { return panel_.backingScaleFactor; }

void MainWindow::emit(const std::string& name, const std::string& payload) {
  [view_ evaluateJavaScript:ns(emit_script(name, payload)) completionHandler:nil];
}

}  // namespace corvel::desktop::macos
