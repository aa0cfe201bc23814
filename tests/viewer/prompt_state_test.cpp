// What the viewer's window says besides the picture: the message while no
// session runs, the exit status once a session ended for good, the title, and
// the pairing prompt's typing.
#include "viewer/prompt_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel::viewer {
namespace {

TEST(ViewerPrompt, TheMessageAndTheExitStatusFollowTheLink) {
  struct Case {
    const char* what;
    std::function<void(PromptState&)> events;
    std::optional<Message> message;
    std::optional<int> final_status;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](PromptState&) {}, std::nullopt, std::nullopt},
      {"what the link does", [](PromptState& p) { p.status("connecting to 127.0.0.1:47820"); },
       Message{"Connecting to 127.0.0.1:47820", ""}, std::nullopt},
      {"the end's reason over the retry",
       [](PromptState& p) {
         p.ended("capture failed", true);
         p.status("capture failed; trying again in 1.0 s");
       },
       Message{"Capture failed", "Trying again in 1.0 s"}, std::nullopt},
      {"the end's reason over what follows",
       [](PromptState& p) {
         p.ended("connection lost", true);
         p.status("connecting to 127.0.0.1:47820");
       },
       Message{"Connection lost", "Connecting to 127.0.0.1:47820"}, std::nullopt},
      {"a new code forgets the last end",
       [](PromptState& p) {
         p.ended("connection lost", true);
         p.status("waiting for the host's user");
         p.code("123456");
       },
       Message{"Waiting for the host's user", ""}, std::nullopt},
      {"failed for good", [](PromptState& p) { p.ended("the host's certificate changed", false); },
       Message{"The host's certificate changed.", "Paste a pairing link to pair again."}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptState prompt;
    c.events(prompt);
    const auto message = prompt.message();
    ASSERT_EQ(message.has_value(), c.message.has_value());
    if (message) {
      EXPECT_EQ(message->headline, c.message->headline);
      EXPECT_EQ(message->detail, c.message->detail);
    }
    EXPECT_EQ(prompt.final_status(), c.final_status);
    EXPECT_FALSE(prompt.welcomed());
  }
}

// Every end for good says what happened in plain words and the way on, and
// brings the prompt back for a new link (Enter reconnects when the host's
// side ended a session).
TEST(ViewerPrompt, AnEndForGoodSaysWhyAndAsksForANewLink) {
  using Why = LinkEvent::Ended::Why;
  struct Case {
    LinkEvent::Ended ended;
    Message message;
    int final_status;
    std::optional<std::string> reconnect_host;
  };
  const std::string again = "Paste a new link to try again.";
  const std::string reconnect = "Press Enter to connect again, or paste a new link.";
  const std::vector<Case> cases = {
      {{"denied by the host (InvalidToken)", false, Why::LinkUsed, "Desk"},
       {"This link has expired or was used.", "Paste a new one."}, 1, std::nullopt},
      {{"denied by the host (UnknownDevice)", false, Why::Revoked, "Desk"},
       {"This computer is no longer paired with Desk.", "Paste a new link."}, 1, std::nullopt},
      {{"denied by the host (Rejected)", false, Why::Declined, "Desk"},
       {"The pairing was declined on Desk.", again}, 1, std::nullopt},
      {{"denied by the host (TimedOut)", false, Why::Unanswered, "Desk"},
       {"Nobody answered the pairing on Desk in time.", again}, 1, std::nullopt},
      {{"denied by the host (UnsupportedVersion)", false, Why::OtherVersion, "Desk"},
       {"Desk runs another version of Corvel.", "Update Corvel on both computers, then paste a new link."}, 1,
       std::nullopt},
      {{"disconnected by host", false, Why::EndedByHost, "Desk"},
       {"The session was ended on Desk.", reconnect}, 0, "Desk"},
      {{"replaced by another session", false, Why::Replaced, "Desk"},
       {"Another session took this one's place on Desk.", reconnect}, 0, "Desk"},
      {{"replaced by another session", false, Why::Replaced, ""},
       {"Another session took this one's place on the host.", again}, 0, std::nullopt},
      {{"no paired host", false, Why::Lost, ""},
       {"No paired host.", "Paste a pairing link to pair again."}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended.reason);
    PromptState prompt;
    prompt.ask();
    prompt.accept();
    prompt.code("123456");
    prompt.ended(c.ended);
    EXPECT_TRUE(prompt.asking()) << "the prompt is back";
    EXPECT_FALSE(prompt.pairing_code());
    ASSERT_TRUE(prompt.outcome());
    EXPECT_EQ(prompt.outcome()->headline, c.message.headline);
    EXPECT_EQ(prompt.outcome()->detail, c.message.detail);
    for (const char* jargon : {"InvalidToken", "Denied", "Close the window"}) {
      EXPECT_EQ(prompt.outcome()->headline.find(jargon), std::string::npos);
      EXPECT_EQ(prompt.outcome()->detail.find(jargon), std::string::npos);
    }
    EXPECT_EQ(prompt.final_status(), c.final_status);
    EXPECT_EQ(prompt.reconnect_host(), c.reconnect_host);
    EXPECT_EQ(prompt.title(false), "Corvel viewer — paste a pairing link");
    // A new link taken: the outcome goes, and nothing is final any more.
    prompt.accept();
    EXPECT_FALSE(prompt.asking());
    EXPECT_FALSE(prompt.outcome());
    EXPECT_FALSE(prompt.final_status());
    EXPECT_FALSE(prompt.reconnect_host());
  }
}

TEST(ViewerPrompt, TheDefaultDeviceNameIsThisComputersName) {
  const std::string name = default_device_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\n'), std::string::npos);
}

TEST(ViewerPrompt, TheTitleSaysWhatTheWindowWaitsFor) {
  struct Case {
    std::function<void(PromptState&)> events;
    bool captured;
    std::string title;
  };
  const std::vector<Case> cases = {
      {[](PromptState&) {}, false, "Corvel viewer"},
      {[](PromptState& p) { p.ask(); }, false, "Corvel viewer — paste a pairing link"},
      {[](PromptState& p) { p.code("042917"); }, false,
       "Corvel viewer — compare the code 042917 with the host's"},
      {[](PromptState& p) {
         p.code("042917");
         p.welcomed("Desk");
       },
       false, "Corvel viewer — Desk"},
      {[](PromptState& p) {
         p.welcomed("Desk");
         p.status("paused");
       },
       true, "Corvel viewer — Desk (pointer captured: Ctrl+Alt+C releases it)"},
      {[](PromptState& p) {
         p.welcomed("Desk");
         p.ended("connection lost", true);
       },
       false, "Corvel viewer — connection lost"},
  };
  for (const auto& c : cases) {
    PromptState prompt;
    c.events(prompt);
    EXPECT_EQ(prompt.title(c.captured), c.title);
  }
}

TEST(ViewerPrompt, TypingErasesWholeCharactersAndATakenLinkEndsThePrompt) {
  PromptState prompt;
  prompt.ask();
  EXPECT_FALSE(prompt.erase()) << "nothing typed";
  prompt.refuse("nothing pasted");
  prompt.type("a\xC3\xA9");  // "aé"
  EXPECT_EQ(prompt.refused(), "") << "typing puts the refusal away";
  EXPECT_TRUE(prompt.erase());
  EXPECT_EQ(prompt.typed(), "a");
  prompt.type("\xE2\x82\xAC");  // "€"
  EXPECT_TRUE(prompt.erase());
  EXPECT_TRUE(prompt.erase());
  EXPECT_EQ(prompt.typed(), "");
  prompt.type("x");
  prompt.refuse("invalid pairing link");
  prompt.clear();
  EXPECT_EQ(prompt.typed(), "");
  EXPECT_EQ(prompt.refused(), "");
  EXPECT_TRUE(prompt.asking());
  prompt.type("corvel://pair?");
  prompt.accept();
  EXPECT_FALSE(prompt.asking());
  EXPECT_EQ(prompt.typed(), "");
}

TEST(ViewerPrompt, ATypedLinkShowsItsEndThatFits) {
  struct Case {
    std::string text;
    std::size_t fits;  // the most bytes that fit
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"abc", 8, "abc"},
      {"abcdef", 3, "def"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9"},  // "ééé": no half character
      {"ab", 0, "b"},                                       // one byte stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitting_tail(c.text, [&](const std::string& t) { return t.size() <= c.fits; }), c.shown)
        << c.text;
  }
  EXPECT_EQ(sentence("disconnected by host"), "Disconnected by host");
  EXPECT_EQ(sentence("Already"), "Already");
  EXPECT_EQ(sentence(""), "");
}

}  // namespace
}  // namespace corvel::viewer
