// The call event record: decoding, encoding and the round trip of stored values.
#include <gtest/gtest.h>

#include <string>

#include "src/services/event_data.hpp"

namespace realtime::services {
namespace {

// The explicit check of CallID matters: if no spelling were recognised, three default records
// would still compare equal.
TEST(EventData, LowerCaseNamesDecodeAlike) {
  Result<EventData> a = DecodeEventData(R"({"Event":"Trying","Time":5,"Call-ID":"c1"})");
  Result<EventData> b = DecodeEventData(R"({"event":"Trying","time":5,"call-id":"c1"})");
  Result<EventData> c = DecodeEventData(R"({"EVENT":"Trying","TIME":5,"CALL-ID":"c1"})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->CallID, "c1");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
}

// Whole values written as 1.0 or 1e3 are refused for Time just like 1.5, and 9223372036854775808
// is one above the int64 maximum.
TEST(EventData, Failures) {
  const char* bad[] = {"",
                       "[]",
                       R"("x")",
                       "5",
                       R"({"Time":"5"})",
                       R"({"Time":1.5})",
                       R"({"Time":1e3})",
                       R"({"Time":1.0})",
                       R"({"Time":9223372036854775808})",
                       R"({"Event":1})",
                       "{"};
  for (const char* text : bad) {
    Result<EventData> d = DecodeEventData(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_FALSE(d.error().message.empty());
  }
}

// A top-level null is a success that yields a default record. Of two Event members the later one
// wins, the unknown Extra is skipped with its array, and null for a text member is no error.
TEST(EventData, Decodes) {
  Result<EventData> n = DecodeEventData("null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, EventData{});

  Result<EventData> d = DecodeEventData(R"({"Time":-5,"Event":"A","Extra":[1,2],"Event":"B","Party":null})");
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->Time, -5);
  EXPECT_EQ(d->Event, "B");
  EXPECT_EQ(d->Party, "");
}

TEST(EventData, Encodes) {
  EventData d{.Event = "Trying", .Time = 42, .CallID = "a<b&c"};
  const std::string want =
      R"({"Event":"Trying","Time":42,"ID":"","Call-ID":"a\u003cb\u0026c","Brand":"","Company":"","Direction":""})";
  EXPECT_EQ(EncodeEventData(d), want);
  EventData withParty = d;
  withParty.Party.push_back('7');
  // Cuts the closing brace off the expected text so that Party can be added as the last member.
  EXPECT_EQ(EncodeEventData(withParty), want.substr(0, want.size() - 1) + R"(,"Party":"7"})");

  // Positional initialisation ties this line to the declaration order of the 13 members in
  // EventData; reordering them there would put values under the wrong names. The two bytes of the
  // accented letter are expected unescaped in the output.
  EventData all{"E\n", INT64_MIN, "i", "c", "b", "co", "d", "p\xC3\xA9", "o", "cr", "ce", "ca", "dp"};
  EXPECT_EQ(EncodeEventData(all),
            R"({"Event":"E\n","Time":-9223372036854775808,"ID":"i","Call-ID":"c","Brand":"b","Company":"co",)"
            "\"Direction\":\"d\",\"Party\":\"p\xC3\xA9\",\"Owner\":\"o\",\"Caller\":\"cr\",\"Callee\":\"ce\","
            R"("Carrier":"ca","DdiProvider":"dp"})");

  // Each < grows from one byte to six, so 1000 bytes of Owner become 6000 in the output. An
  // encoder that sized its buffer from the input length would fail here.
  EventData big;
  big.Owner = std::string(1000, '<');
  std::string escaped;
  for (int i = 0; i < 1000; ++i) escaped += "\\u003c";
  EXPECT_EQ(EncodeEventData(big),
            R"({"Event":"","Time":0,"ID":"","Call-ID":"","Brand":"","Company":"","Direction":"","Owner":")" +
                escaped + "\"}");

  // Appending must keep what the string already holds.
  std::string out = "prefix";
  AppendEventData(out, EventData{});
  EXPECT_EQ(out,
            R"(prefix{"Event":"","Time":0,"ID":"","Call-ID":"","Brand":"","Company":"","Direction":""})");
}

TEST(EventData, StoredFormsReencodeToCanonical) {
  const std::string canonical =
      R"({"Event":"Trying","Time":1700000000,"ID":"42","Call-ID":"abc@host","Brand":"1","Company":"2",)"
      R"("Direction":"inbound","Party":"\u003cparty\u003e","Caller":"+34600000000","DdiProvider":"x"})";
  const std::string firstForms[] = {
      canonical,
      R"({ "ddiprovider" : "x", "Extra": {"nested": [1, 2, null]}, "caller": "+34600000000",
          "party": "<party>", "direction": "inbound", "company": "2", "brand": "1", "call-id": "abc@host",
          "id": "42", "time": 1700000000, "event": "Trying", "Owner": null, "Callee": "" })",
      R"({"Event":"Trying","Time":1700000000,"ID":"4\u0032","Call-ID":"abc\u0040host","Brand":"1",
          "Company":"2","Direction":"inbound","Party":"\u003cparty>","Caller":"+34600000000",
          "DdiProvider":"x","Carrier":""})",
  };
  for (const std::string& form : firstForms) {
    Result<EventData> d = DecodeEventData(form);
    ASSERT_TRUE(d.ok()) << d.error().message;
    const std::string encoded = EncodeEventData(*d);
    EXPECT_EQ(encoded, canonical) << form;
    // Decoding the encoder's own output must give an equal record, so nothing was lost by leaving
    // out empty members.
    Result<EventData> again = DecodeEventData(encoded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *d);
  }
}

TEST(EventData, ReusedRecordDecodesLikeAFreshOne) {
  // One record through texts that set different fields, fail, or set nothing: nothing of an
  // earlier text may remain.
  const char* texts[] = {
      R"({"Event":"Trying","Time":7,"Party":"p","Owner":"a rather long owner that is heap allocated"})",
      R"({"Event":"Ringing","Caller":"c"})",
      R"({"Time":"5","Brand":"b"})",
      "{",
      "null",
      R"({"Owner":"o","Time":-1})",
  };
  EventData reused;
  // The order of the texts matters: the long Owner is followed by a text without one, and null
  // comes after failures, so a member that is not reset would show in the comparison.
  for (const char* text : texts) {
    Result<EventData> fresh = DecodeEventData(text);
    Status st = DecodeEventDataInto(text, reused);
    ASSERT_EQ(st.ok(), fresh.ok()) << text;
    // Records are compared only on success here; the state after a failure is checked below the
    // loop.
    if (fresh.ok()) {
      EXPECT_EQ(reused, *fresh) << text;
    }
  }
  // After a type error the other members are set, as in a fresh record.
  EXPECT_FALSE(DecodeEventDataInto(R"({"Time":"5","Brand":"b"})", reused).ok());
  EXPECT_EQ(reused, (EventData{.Brand = "b"}));
  // The record still holds Brand from the previous call, so the next check shows that a syntax
  // error clears it and does not merely leave it alone.
  EXPECT_FALSE(DecodeEventDataInto("{", reused).ok());
  EXPECT_EQ(reused, EventData{});
}

}  // namespace
}  // namespace realtime::services

namespace realtime::services {
namespace {

// The one-pass re-encoding and the reused record against a fresh decode and the encoder, over
// stored forms read in place and forms that need the general decoder, and their one-byte edits.
TEST(EventData, ReencodingInOnePassMatchesDecodeThenEncode) {
  const std::string seeds[] = {
      R"({"Event":"Ringing","Time":17,"ID":"seed-1","Call-ID":"c@h","Brand":"b","Company":"co",)"
      R"("Direction":"inbound","Party":"+34600000001","Caller":"+3","Callee":"+9","Carrier":"ca",)"
      R"("DdiProvider":"d","Owner":"oooooooooooooooooooooooooooooooooooooooo"})",
      R"({"event":"Trying","time":-5,"Extra":"x","Party":"","Event":"T2"})",
      R"({"Event":"a<b","Time":1,"Party":"\u00e9\n","Owner":null,"X":[1,{"y":2}]})",
      "{\"Event\":\"caf\xC3\xA9\",\"Caller\":\"\xE2\x80\xA8\",\"Callee\":\"\xFF\"}",
      "null",
  };
  // Structural characters, ones the encoder escapes, number parts, a control byte, and a UTF-8
  // continuation and lead byte without their partners. With 16 of them, each seed position gives
  // 17 variants counting the deletion, so the four bytes of null yield 69 texts with the seed
  // itself.
  const std::string edits = "\"\\<&{},:-.e0 \x01\x80\xC3";
  std::vector<std::string> texts;
  for (const std::string& seed : seeds) {
    texts.push_back(seed);
    for (size_t i = 0; i < seed.size(); ++i) {
      texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char e : edits) {
        std::string replaced = seed;
        replaced[i] = e;
        texts.push_back(replaced);
      }
    }
  }
  // These records are shared by all texts on purpose, so that values left from one text would
  // spoil the result of a later one.
  EventData scratch;
  EventData reused;
  EventData checkScratch;
  std::string out;
  size_t decoded = 0;
  for (const std::string& text : texts) {
    Result<EventData> fresh = DecodeEventData(text);
    // Reset for each text: a failure must leave the prefix untouched, and a success must append
    // after it.
    out = "prefix";
    // A start value that none of the seeds contains, so a call that succeeds without storing the
    // time is noticed.
    int64_t time = 12345;
    Status st = ReencodeEventData(text, out, time, scratch);
    ASSERT_EQ(st.ok(), fresh.ok()) << text;
    Status intoSt = DecodeEventDataInto(text, reused);
    ASSERT_EQ(intoSt.ok(), fresh.ok()) << text;
    Status checked = CheckEventData(text, checkScratch);
    ASSERT_EQ(checked.ok(), fresh.ok()) << text;
    if (!fresh.ok()) {
      EXPECT_EQ(out, "prefix") << text;
      // The one-pass call and the check must report the same message as a plain decode, not just
      // fail together.
      EXPECT_EQ(st.error().message, fresh.error().message) << text;
      EXPECT_EQ(checked.error().message, fresh.error().message) << text;
      continue;
    }
    ++decoded;
    EXPECT_EQ(out, "prefix" + EncodeEventData(*fresh)) << text;
    EXPECT_EQ(time, fresh->Time) << text;
    EXPECT_EQ(reused, *fresh) << text;
  }
  // Guards against a run in which nearly every edited text is rejected and the success checks are
  // hardly reached.
  EXPECT_GT(decoded, texts.size() / 10);
}

// A check keeps nothing of a large value, whichever decoder read it.
TEST(EventData, CheckingALargeTextKeepsNoneOfIt) {
  const std::string big(1 << 20, 'x');
  // The second text has an escape in Event, which the in-place reader leaves to the general
  // decoder, so both routes see the large Party.
  for (const std::string& text :
       {R"({"Event":"T","Party":")" + big + R"("})", R"({"Event":"T\n","Party":")" + big + R"("})"}) {
    EventData scratch;
    ASSERT_TRUE(CheckEventData(text, scratch).ok());
    // Looks at capacity, not size, because a cleared string can still hold on to its buffer.
    EXPECT_LT(scratch.Party.capacity(), big.size());
  }
}

}  // namespace
}  // namespace realtime::services
