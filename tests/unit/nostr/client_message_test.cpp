/*
 * Feeds raw message texts to parseClientMessage and peekClientMessage and checks what each makes
 * of them. The first test runs a table through both and compares them where both have an answer.
 * The second looks at the peek alone, at ids it reads and ids it leaves out. The third checks the
 * decoded contents: events, filters, negentropy payloads and the reasons given for malformed
 * messages.
 */
#include <gtest/gtest.h>

#include "nostr/json_read.h"

namespace tiervale::nostr {
namespace {

using Type = ClientMessage::Type;

// The id, key and signature are single letters, so decoding must not check them; that is left to
// other code. "x" is a member the event type does not know and must survive in extraMembers.
const std::string kEvent =
    R"({"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":[],"content":"c","sig":"s","x":1})";

TEST(ClientMessage, Recognition) {
  // The defaults suit messages that carry no id or filters, so a row names only what it expects to
  // find. An EVENT with a subscription id also expects an empty one.
  struct Case {
    std::string_view name;
    std::string text;
    Type type;
    std::string subscriptionId = "";
    size_t filters = 0;
  };
  // The last group follows from the search order. In ["REQ EVENT",{...}] both labels stand before
  // the first comma and EVENT is tried first. In ["X","EVENT",{...}] only ["X" stands before it,
  // so nothing is found. CLOSED contains CLOSE and has to be tried earlier, or a relay's CLOSED
  // would pass for a client's CLOSE.
  const std::vector<Case> cases = {
      // EVENT
      {"event", R"(["EVENT",)" + kEvent + "]", Type::Event},
      {"event with subscription id", R"(["EVENT","sub",)" + kEvent + "]", Type::Event},
      {"event with a non-string id slot", R"(["EVENT",7,)" + kEvent + "]", Type::Event},
      {"event alone has no comma", R"(["EVENT"])", Type::Ignored},
      {"event with four elements", R"(["EVENT","a","b",)" + kEvent + "]", Type::Ignored},
      {"event that does not decode", R"(["EVENT",{"kind":"1"}])", Type::Ignored},
      {"event not an object", R"(["EVENT","x"])", Type::Ignored},
      {"event padded with blanks", "[ \"EVENT\" ,\n" + kEvent + " ]", Type::Event},
      // REQ and COUNT
      {"req with one filter", R"(["REQ","s",{}])", Type::Req, "s", 1},
      {"req with two filters", R"(["REQ","s1",{"kinds":[1]},{"#e":["x"]}])", Type::Req, "s1", 2},
      {"req without filters", R"(["REQ","s"])", Type::Ignored},
      {"req with a bad filter", R"(["REQ","s",{},{"kinds":"1"}])", Type::Ignored},
      {"req with a non-object filter", R"(["REQ","s",[]])", Type::Ignored},
      {"req with a number as id", R"(["REQ",1,{}])", Type::Ignored},
      {"req with an escaped id", R"(["REQ","a\"b",{}])", Type::Req, "a\"b", 1},
      {"count", R"(["COUNT","c",{"kinds":[1]}])", Type::Count, "c", 1},
      {"count without filters", R"(["COUNT","c"])", Type::Ignored},
      // CLOSE
      {"close", R"(["CLOSE","s"])", Type::Close, "s"},
      {"close with three elements", R"(["CLOSE","s","x"])", Type::Ignored},
      {"close with a number", R"(["CLOSE",1])", Type::Ignored},
      // AUTH
      {"auth", R"(["AUTH",)" + kEvent + "]", Type::Auth},
      {"auth with more elements", R"(["AUTH",)" + kEvent + ",1]", Type::Auth},
      {"auth with a string", R"(["AUTH","challenge"])", Type::Auth},
      {"auth with null", R"(["AUTH",null])", Type::Auth},
      {"auth alone", R"(["AUTH"])", Type::Ignored},
      {"auth with an object that is no event", R"(["AUTH",{"kind":"x"}])", Type::Ignored},
      // NEG-*: a readable subscription id keeps the type even when the rest is wrong
      {"neg open", R"(["NEG-OPEN","n",{"kinds":[1]},"6100"])", Type::NegOpen, "n", 1},
      {"neg msg", R"(["NEG-MSG","n","61"])", Type::NegMsg, "n"},
      {"neg close", R"(["NEG-CLOSE","n"])", Type::NegClose, "n"},
      {"neg open with a bad filter", R"(["NEG-OPEN","n",{"kinds":"1"},"61"])", Type::NegOpen, "n"},
      {"neg open without a payload", R"(["NEG-OPEN","n",{}])", Type::NegOpen, "n"},
      {"neg msg with a number payload", R"(["NEG-MSG","n",61])", Type::NegMsg, "n"},
      {"neg msg with a number id", R"(["NEG-MSG",1,"61"])", Type::Ignored},
      {"neg close with a payload", R"(["NEG-CLOSE","n","61"])", Type::NegClose, "n"},
      {"neg err is the relay's", R"(["NEG-ERR","n","closed: x"])", Type::Ignored},
      // What the relay itself sends, and junk
      {"notice", R"(["NOTICE","x"])", Type::Ignored},
      {"eose", R"(["EOSE","x"])", Type::Ignored},
      {"ok", R"(["OK","i",true,""])", Type::Ignored},
      {"closed", R"(["CLOSED","s","x"])", Type::Ignored},
      {"no comma", "hello", Type::Ignored},
      {"empty", "", Type::Ignored},
      {"unknown label", R"(["HELLO","x"])", Type::Ignored},
      {"label after the first comma", R"(["X","EVENT",)" + kEvent + "]", Type::Ignored},
      {"not JSON", R"(["REQ","s",{})", Type::Ignored},
      {"an object, not an array", R"({"REQ":1,"s":{}})", Type::Ignored},
      // The label is searched for, in order, in the text before the first comma.
      {"label inside a longer word", R"(["XREQX","s",{}])", Type::Req, "s", 1},
      {"EVENT is found before REQ", R"(["REQ EVENT",)" + kEvent + "]", Type::Event},
      {"NOTICE is found before AUTH", R"(["AUTH NOTICE","x"])", Type::Ignored},
      {"OK inside a word", R"(["BOOK","s"])", Type::Ignored},
      {"CLOSED before CLOSE", R"(["CLOSED","s"])", Type::Ignored},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure; the checks are EXPECTs, so the other rows still run.
    SCOPED_TRACE(c.name);
    ClientMessage m = parseClientMessage(c.text);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.subscriptionId, c.subscriptionId);
    EXPECT_EQ(m.filters.size(), c.filters);
    // The look at the first bytes agrees with the decoding wherever that succeeds.
    ClientMessagePeek peek = peekClientMessage(c.text);
    // The peek does not judge the whole message, so it may name a type the decoder refuses: for a
    // REQ with a number as id it says Req, while the decoder says Ignored.
    if (m.type != Type::Ignored) {
      EXPECT_EQ(peek.type, m.type);
    }
    // Compared only when both have an id. The peek gives none for an escaped id, and the decoder
    // leaves it empty for EVENT.
    if (peek.subscriptionId && !m.subscriptionId.empty()) {
      EXPECT_EQ(*peek.subscriptionId, m.subscriptionId);
    }
  }
}

TEST(ClientMessage, PeekReadsOnlyPlainSubscriptionIds) {
  struct Case {
    std::string_view name;
    std::string text;
    Type type;
    // nullopt means the peek could not read an id from the raw text, which is not the same as an
    // empty id.
    std::optional<std::string_view> subscriptionId;
  };
  // The type and the id are read independently: a number, an escape or a missing closing quote
  // loses the id but keeps the type. Blanks outside the quotes are skipped, while the one inside
  // "s 1" belongs to the id.
  const Case cases[] = {
      {"blanks around", "[ \"REQ\" ,\n \"s 1\" , {}]", Type::Req, "s 1"},
      {"an escape is left to the decoder", R"(["REQ","a\"b",{}])", Type::Req, std::nullopt},
      {"a control character too", "[\"REQ\",\"a\tb\",{}]", Type::Req, std::nullopt},
      {"not a string", R"(["REQ",5,{}])", Type::Req, std::nullopt},
      {"unterminated", R"(["NEG-OPEN","abc)", Type::NegOpen, std::nullopt},
      {"auth", R"(["AUTH",{"id":"x"}])", Type::Auth, std::nullopt},
      {"empty", "", Type::Ignored, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMessagePeek peek = peekClientMessage(c.text);
    EXPECT_EQ(peek.type, c.type);
    EXPECT_EQ(peek.subscriptionId, c.subscriptionId);
  }
}

TEST(ClientMessage, Payloads) {
  ClientMessage ev = parseClientMessage(R"(["EVENT","sub",)" + kEvent + "]");
  // Stops the test here, since the fields below mean nothing if the message was not taken as an
  // event.
  ASSERT_EQ(ev.type, Type::Event);
  EXPECT_EQ(ev.event.id, "i");
  EXPECT_EQ(ev.event.content, "c");
  // Unknown members are kept as raw JSON text, with the comma that leads them.
  EXPECT_EQ(ev.event.extraMembers, R"(,"x":1)");
  EXPECT_EQ(ev.subscriptionId, "") << "the subscription id of EVENT plays no part";

  ClientMessage req = parseClientMessage(R"(["REQ","s",{"kinds":[1]},{"#e":["x"],"limit":-1}])");
  // An ASSERT, because the lines below index both filters and would read past the end of a shorter
  // list.
  ASSERT_EQ(req.filters.size(), 2u);
  EXPECT_EQ(req.filters[0].kinds, std::vector<int64_t>{1});
  // The tag condition is stored under the letter alone, without the "#" it has in JSON.
  EXPECT_EQ(req.filters[1].tags.at("e"), std::vector<std::string>{"x"});
  // A negative limit is passed on as it stands, neither refused nor raised to zero.
  EXPECT_EQ(req.filters[1].limit, -1);

  ClientMessage open = parseClientMessage(R"(["NEG-OPEN","n",{"kinds":[1]},"61ab"])");
  // The payload stays hex text; decoding it is left to the caller.
  EXPECT_EQ(open.negPayload, "61ab");
  EXPECT_EQ(open.malformed, "");
  // The type and id survive a bad filter, and malformed carries the reason, so a caller can still
  // reply under that id. Only the word "kinds" is looked for, which leaves the rest of the wording
  // free to change.
  ClientMessage badOpen = parseClientMessage(R"(["NEG-OPEN","n",{"kinds":"1"},"61"])");
  EXPECT_NE(badOpen.malformed.find("kinds"), std::string::npos) << badOpen.malformed;
  EXPECT_TRUE(badOpen.filters.empty());
  EXPECT_EQ(parseClientMessage(R"(["NEG-MSG","n"])").malformed, "expected 3 elements, got 2");

  ClientMessage auth = parseClientMessage(R"(["AUTH",)" + kEvent + "]");
  EXPECT_TRUE(auth.authEventIsObject);
  EXPECT_EQ(auth.event.id, "i");
  // AUTH may also carry a string; the flag tells the two forms apart, and the event then keeps its
  // empty defaults.
  ClientMessage bare = parseClientMessage(R"(["AUTH","challenge"])");
  EXPECT_FALSE(bare.authEventIsObject);
  EXPECT_EQ(bare.event.id, "");
}

}  // namespace
}  // namespace tiervale::nostr
