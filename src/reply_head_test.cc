// The reply-head rules, fed the lines libcurl hands the header callback:
// status lines, fields, the blank line, trailers.
#include "reply_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_limits.h"

namespace velquarn {
namespace {

using D = HeadDecision;

// Puts a decision into words, so that a table can hold a whole run of decisions as one string and
// a failed check prints something readable. The switch has no default, which lets a compiler that
// warns about unhandled enumerators point at a decision added without a name.
const char* nameOf(HeadDecision decision) {
  switch (decision) {
    case D::kContinue:
      return "continue";
    case D::kTunnelOpen:
      return "tunnel open";
    case D::kBodyWanted:
      return "body wanted";
    case D::kMalformed:
      return "malformed";
    case D::kTooManyInterimReplies:
      return "too many interim replies";
    case D::kProxyRefused:
      return "proxy refused";
    case D::kInvalidLocation:
      return "invalid location";
    case D::kFailingStatus:
      return "failing status";
  }
  // Reached only by a value that is none of the enumerators; the function has to return something
  // on that path too.
  return "?";
}

// What readHeads found: the decisions in order, and the reader's state after the last line fed to
// it. The status is that of the head read last, so it belongs to an interim reply when the text
// ends, or is refused, before a later status line is accepted.
struct Read {
  std::string decision;  // the decisions other than "continue", in order,
                         // joined by ", "; "" when every line continued
  long status = 0;
  bool body_wanted = false;
  // The reader clears its flag at each status line it accepts, so this speaks of the head read
  // last and not of an interim one before it.
  bool gzip = false;
};

/// Feeds `text` line by line, each with its CR LF as libcurl hands it on;
/// with `connect`, a CONNECT went out first. Stops at a decision that ends
/// the exchange, as the transfer does.
Read readHeads(const std::string& text, bool connect = false) {
  // Each text needs a reader of its own: the count of interim replies and body_wanted_ are not
  // reset between heads, and once a body is wanted the reader takes every further line for a
  // trailer.
  ReplyHeadReader reader;
  if (connect) reader.connectSent();
  Read read;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    // The + 2 keeps the CR LF in the line, and take strips it. The test for npos has to come
    // first: npos + 2 wraps around to 1, which would send the loop back to the start of the text.
    // A last line without CR LF, such as "HTTP/1.1 201 Created", is handed on as it stands.
    end = end == std::string::npos ? text.size() : end + 2;
    HeadDecision decision =
        reader.take(std::string_view(text).substr(at, end - at));
    // Moved on before the continue below, or a line without a decision would be fed again for
    // ever.
    at = end;
    if (decision == D::kContinue) continue;
    if (!read.decision.empty()) read.decision += ", ";
    read.decision += nameOf(decision);
    // After an open tunnel the service's head is still to come, and after a wanted body the
    // trailers, so one text can yield "tunnel open, body wanted".
    if (decision != D::kTunnelOpen && decision != D::kBodyWanted) break;
  }
  // Read after a refusal too. A line refused as a status line leaves the earlier status in place:
  // body text after a 199 head gives "malformed" with status 199.
  read.status = reader.status();
  read.body_wanted = reader.bodyWanted();
  read.gzip = reader.gzipCoded();
  return read;
}

// Builds one whole head: the status line, the fields and the blank line that makes the reader
// decide. Each field has to bring its own CR LF, as nothing is put between them. head(204) gives
// "HTTP/1.1 204 X", CR LF, CR LF.
std::string head(int status, const std::string& fields = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields + "\r\n";
}

// An interim status makes the reader go on to the next head; any other is final and is measured
// against 200 to 299. 101 counts as final, so it fails where 100, 102, 103 and 199 continue. A
// head whose blank line has not come yields no decision at all.
TEST(ReplyHead, TheFinalStatusDecidesAfterInterimRepliesUpToTheLimit) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string early_hints =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  // Holds exactly kInterimReplyLimit heads, of two kinds by turns. The reader counts at the status
  // line and refuses once the count is above the limit, so these pass, and one more is refused
  // before its blank line is read.
  std::string five_interim;
  for (int i = 0; i < kInterimReplyLimit; ++i) {
    five_interim += i % 2 == 0 ? interim : early_hints;
  }
  const struct {
    const char* name;
    std::string text;
    // What readHeads joins together; empty where the text ends without a final decision.
    std::string decision;
    long status;
  } cases[] = {
      {"200", head(200), "body wanted", 200},
      {"204", head(204), "body wanted", 204},
      {"299", head(299), "body wanted", 299},
      {"HTTP/2 status line", "HTTP/2 200 \r\n\r\n", "body wanted", 200},
      {"HTTP/1.0 without a reason", "HTTP/1.0 200\r\n\r\n", "body wanted", 200},
      {"status line without CR LF", "HTTP/1.1 201 Created", "", 201},
      {"300", head(300), "failing status", 300},
      {"final 101", head(101), "failing status", 101},
      {"401", head(401), "failing status", 401},
      {"404", head(404), "failing status", 404},
      {"500", head(500), "failing status", 500},
      {"600", head(600), "failing status", 600},
      {"199 is never final", head(199), "", 199},
      {"199, then a body where a head belongs", head(199) + "error body\r\n",
       "malformed", 199},
      {"100 then 200", interim + head(200), "body wanted", 200},
      {"102 then 404", "HTTP/1.1 102 Processing\r\n\r\n" + head(404),
       "failing status", 404},
      {"head not finished", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n", "", 200},
      {"the limit of interim replies, then 200", five_interim + head(200),
       "body wanted", 200},
      {"one interim reply over the limit", five_interim + interim + head(200),
       "too many interim replies", 100},
      {"trailers after the body are ignored",
       head(200) + "X-T: trailer-value\r\nHTTP/1.1 500 X\r\n\r\n",
       "body wanted", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read read = readHeads(c.text);
    EXPECT_EQ(read.decision, c.decision);
    // The status shows how far the reading went: 100 where the interim reply over the limit was
    // refused, and still 200 where a status line with 500 stands among the trailers.
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.body_wanted, c.decision == "body wanted");
  }
}

// Outside a head every line has to be a status line: "HTTP/" in capitals, then a space and a code
// of three digits. In "HTTP/1.1 20" the space is at index 8, so at least 12 characters are needed
// and 11 are there. A blank line or one with a leading space gets no special meaning here, since
// no head is open that it could end or continue.
TEST(ReplyHead, LinesThatAreNoStatusLineAreMalformed) {
  const char* const cases[] = {
      "hello there\r\n",
      "HTTP/1.1 abc OK\r\n",
      "HTTP/1.1 20\r\n",
      "HTTP/1.1 2x0 OK\r\n",
      "http/1.1 200 OK\r\n",
      "HTTP/1.1\r\n",
      "\r\n",
      " HTTP/1.1 200 OK\r\n",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(readHeads(line).decision, "malformed");
  }
}

// A redirect status lies outside 200 to 299 and fails in either case; its Location settles which
// failure is reported. The value is kept from the first Location line and checked at the blank
// line, for 301, 302, 303, 307 and 308. An empty value passes like a missing one.
TEST(ReplyHead, RedirectNeedsAValidLocationOrNone) {
  const struct {
    const char* name;
    int status;
    // Complete field lines with their CR LF, since head puts them in unchanged.
    std::string fields;
    std::string decision;
  } cases[] = {
      {"301 without Location", 301, "", "failing status"},
      {"302 with an empty Location", 302, "Location:\r\n", "failing status"},
      {"303 with a blank Location", 303, "Location:   \r\n", "failing status"},
      {"301 relative", 301, "Location: /v1/other\r\n", "failing status"},
      {"302 absolute", 302, "location: http://127.0.0.1:1/v1/models\r\n",
       "failing status"},
      {"blanks around a valid one", 307, "Location: \t/v1/x \t\r\n",
       "failing status"},
      {"301 with a bad escape", 301, "Location: /bad%zzpath\r\n",
       "invalid location"},
      {"308 with a cut escape", 308, "Location: /bad%\r\n", "invalid location"},
      {"302 with a bad port", 302, "Location: http://host:abc/\r\n",
       "invalid location"},
      {"307 with a colon first", 307, "Location: :foo\r\n", "invalid location"},
      {"303, in any letter case", 303, "LOCATION: /bad%zz\r\n",
       "invalid location"},
      {"the first Location counts", 301,
       "Location: /bad%zz\r\nLocation: /good\r\n", "invalid location"},
      {"a later bad Location does not", 301,
       "Location: /good\r\nLocation: /bad%zz\r\n", "failing status"},
      {"300 is no redirect", 300, "Location: /bad%zz\r\n", "failing status"},
      {"304 is no redirect", 304, "Location: /bad%zz\r\n", "failing status"},
      {"200 is no redirect", 200, "Location: /bad%zz\r\n", "body wanted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeads(head(c.status, c.fields)).decision, c.decision);
  }
  // An interim reply's Location is not the final head's.
  EXPECT_EQ(readHeads(head(103, "Location: /bad%zz\r\n") + head(301)).decision,
            "failing status");
}

// Leading zeros are dropped before anything is compared: 064 equals 64, 000 becomes 0, and
// 0009223372036854775807 shrinks to the 19 digits of the largest count. Digit strings of equal
// length compare as their numbers do, which is how the value one higher is refused. Equal values
// may stand on two lines, but "64, 64" on one line is not a string of digits.
TEST(ReplyHead, ContentLengthMustBeOneDecimalNumber) {
  const struct {
    const char* name;
    std::string fields;
    bool accepted;
  } cases[] = {
      {"plain", "Content-Length: 64\r\n", true},
      {"zero", "Content-Length: 0\r\n", true},
      {"only zeros", "Content-Length: 000\r\n", true},
      {"blanks around it", "Content-Length: \t 64 \t\r\n", true},
      {"leading zeros", "Content-Length: 0064\r\n", true},
      {"the same value twice", "Content-Length: 64\r\ncontent-length: 064\r\n",
       true},
      {"the largest 64-bit count", "Content-Length: 9223372036854775807\r\n",
       true},
      {"the largest count after zeros",
       "Content-Length: 0009223372036854775807\r\n", true},
      {"letter after digits", "Content-Length: 1x\r\n", false},
      {"two numbers", "Content-Length: 6 4\r\n", false},
      {"hexadecimal", "Content-Length: 0x40\r\n", false},
      {"empty", "Content-Length:\r\n", false},
      {"blank", "Content-Length:   \r\n", false},
      {"signed", "Content-Length: +64\r\n", false},
      {"negative", "Content-Length: -1\r\n", false},
      {"a list", "Content-Length: 10, 64\r\n", false},
      {"a list of equal values", "Content-Length: 64, 64\r\n", false},
      {"two values, the smaller first",
       "Content-Length: 10\r\nContent-Length: 64\r\n", false},
      {"two values, the larger first",
       "Content-Length: 64\r\nCONTENT-LENGTH: 10\r\n", false},
      {"larger than a 64-bit count", "Content-Length: 9223372036854775808\r\n",
       false},
      {"far larger", "Content-Length: 99999999999999999999\r\n", false},
  };
  // All run under status 200, so that an accepted length leads to "body wanted" and a refusal can
  // come from the length alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read read = readHeads(head(200, c.fields));
    EXPECT_EQ(read.decision, c.accepted ? "body wanted" : "malformed");
  }
  // Only the final head's Content-Length counts: an interim reply's is
  // neither checked nor compared, and each head starts afresh.
  EXPECT_EQ(readHeads(head(100, "Content-Length: 5\r\n") +
                      head(200, "Content-Length: 64\r\n"))
                .decision,
            "body wanted");
  // A refusal of the first head would have stopped readHeads, so "body wanted" shows that the x
  // was passed over.
  EXPECT_EQ(readHeads(head(100, "Content-Length: x\r\n") + head(200)).decision,
            "body wanted");
  // A failing status with a bad length is refused before its status.
  EXPECT_EQ(readHeads(head(404, "Content-Length: 1x\r\n")).decision,
            "malformed");
}

// For a reply that ends at its head the reader neither checks the length nor keeps it for
// comparison. A 204 still yields "body wanted": that decision follows from a status in 200 to 299
// and does not promise any bytes. 205 is not among the replies that end at their head, so its
// length has to hold.
TEST(ReplyHead, ContentLengthCountsOnlyWhereABodyCanFollow) {
  // 1xx, 204 and 304 replies end at their head, whatever they announce.
  const struct {
    const char* name;
    int status;
    std::string fields;
    std::string decision;
  } cases[] = {
      {"204, not a number", 204, "Content-Length: abc\r\n", "body wanted"},
      {"204, two values", 204, "Content-Length: 10\r\nContent-Length: 64\r\n",
       "body wanted"},
      {"304, not a number", 304, "Content-Length: abc\r\n", "failing status"},
      {"304, a list", 304, "Content-Length: 10, 64\r\n", "failing status"},
      {"final 101, not a number", 101, "Content-Length: abc\r\n",
       "failing status"},
      {"200, not a number", 200, "Content-Length: abc\r\n", "malformed"},
      {"205 may have a body", 205, "Content-Length: abc\r\n", "malformed"},
      {"404, not a number", 404, "Content-Length: abc\r\n", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeads(head(c.status, c.fields)).decision, c.decision);
  }
}

// The reader counts the members of all Transfer-Encoding lines together and judges them at the
// blank line: there must be one, and it must be chunked. "chunked," has an empty member that is
// skipped and counts 1; "chunked, chunked" counts 2; ", ," counts 0 and is refused, because the
// field was there. A member is compared whole, so a parameter makes it another coding.
TEST(ReplyHead, TransferEncodingMustBeChunkedAloneAndOnce) {
  const struct {
    const char* name;
    std::string fields;
    bool accepted;
  } cases[] = {
      {"none", "", true},
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
      {"in any letter case, blanks around it",
       "transfer-encoding: \t CHUNKED \t\r\n", true},
      {"an empty member after it", "Transfer-Encoding: chunked,\r\n", true},
      {"empty members around it", "Transfer-Encoding: , chunked , \r\n", true},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", false},
      {"chunked on two lines",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"gzip", "Transfer-Encoding: gzip\r\n", false},
      {"deflate", "Transfer-Encoding: deflate\r\n", false},
      {"compress", "Transfer-Encoding: compress\r\n", false},
      {"x-anything", "Transfer-Encoding: x-anything\r\n", false},
      {"identity", "Transfer-Encoding: identity\r\n", false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", false},
      {"gzip, then chunked on a second line",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked, then gzip on a second line",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
      {"identity, chunked", "Transfer-Encoding: identity, chunked\r\n", false},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", false},
      {"a word that starts like chunked", "Transfer-Encoding: chunkedx\r\n",
       false},
      {"empty", "Transfer-Encoding:\r\n", false},
      {"empty members only", "Transfer-Encoding: , ,\r\n", false},
      {"an empty line besides chunked",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", true},
  };
  // Each list is tried with a success and a failing status, because the coding is checked ahead of
  // the status range; in the other order every 404 would come out as a failing status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeads(head(200, c.fields)).decision,
              c.accepted ? "body wanted" : "malformed");
    // A failing reply with a coding that cannot hold is malformed too, as
    // one with a Content-Length that cannot hold is.
    EXPECT_EQ(readHeads(head(404, c.fields)).decision,
              c.accepted ? "failing status" : "malformed");
  }
}

// The coding check is left out for 1xx, 204 and 304, and a proxy's answer to CONNECT is settled
// before the check is reached. The proxy's status line uses up the mark set by connectSent, so the
// next head in the same text is the service's and its codings count again.
TEST(ReplyHead, TransferEncodingCountsOnlyWhereABodyCanFollow) {
  // No body follows these heads: libcurl reads none, whatever they say.
  const std::string gzip = "Transfer-Encoding: gzip\r\n";
  const struct {
    const char* name;
    std::string text;
    // True when the first head of the text answers a CONNECT.
    bool connect;
    std::string decision;
  } cases[] = {
      {"100, then a chunked 200",
       head(100, gzip) + head(200, "Transfer-Encoding: chunked\r\n"), false,
       "body wanted"},
      {"103, then 200", head(103, gzip) + head(200), false, "body wanted"},
      {"204", head(204, gzip), false, "body wanted"},
      {"304", head(304, gzip), false, "failing status"},
      {"final 101", head(101, gzip), false, "failing status"},
      {"the proxy's answer to CONNECT", head(200, gzip) + head(200), true,
       "tunnel open, body wanted"},
      {"the service's head through the tunnel", head(200) + head(200, gzip),
       true, "tunnel open, malformed"},
      {"205 may have a body", head(205, gzip), false, "malformed"},
      // Each head's list starts afresh.
      {"chunked in an interim reply and in the final one",
       head(100, "Transfer-Encoding: chunked\r\n") +
           head(200, "Transfer-Encoding: chunked\r\n"),
       false, "body wanted"},
  };
  // The last case depends on the list being cleared at each status line: carried over, chunked
  // would count 2 and the 200 would be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeads(c.text, c.connect).decision, c.decision);
  }
}

// What stands before the first colon has to be one or more token characters, so a colon may occur
// in the value but no blank may precede the first one. The name is checked as soon as its line
// arrives, while the value waits until the next line shows that no fold follows. A carriage return
// inside the name stays there, as take strips CR and LF from the end of the line alone.
TEST(ReplyHead, FieldNamesAreTokensRightBeforeTheColon) {
  const struct {
    const char* name;
    std::string line;  // one field line, without its CR LF
    bool accepted;
  } cases[] = {
      {"every token character", "!#$%&'*+-.^_`|~09azAZ: 1", true},
      {"an empty value", "X-Empty:", true},
      {"blanks after the colon", "X-Note:  \t a", true},
      {"a colon in the value", "X-Note: a: b", true},
      {"a blank before the colon", "Content-Length : 2", false},
      {"a tab before the colon", "Content-Length\t: 2", false},
      {"blanks before the colon of an unknown field", "X-Note  : a", false},
      {"a blank inside the name", "X Note: a", false},
      {"a control byte first", "\x01X-Note: a", false},
      {"a parenthesis", "X(a): 1", false},
      {"a slash", "X/Note: 1", false},
      {"a double quote", "X\"Note: 1", false},
      {"a byte above 0x7F", "X-N\xc3\xa9: 1", false},
      {"a NUL", std::string("X-N\0te: 1", 10), false},
      {"a carriage return", "X-N\rte: 1", false},
      {"no name", ": x", false},
      {"no colon", "no colon here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = c.line + "\r\n";
    // The result for an interim head: when its field is accepted the reader goes on, nothing
    // follows in the text, and so no decision is recorded.
    const std::string want = c.accepted ? "" : "malformed";
    // The final head, whatever its status, and any head before it.
    EXPECT_EQ(readHeads(head(200, line)).decision,
              c.accepted ? "body wanted" : "malformed");
    // A 204 has its names checked although its Content-Length is not: this check does not ask
    // whether a body can follow.
    EXPECT_EQ(readHeads(head(204, line)).decision,
              c.accepted ? "body wanted" : "malformed");
    EXPECT_EQ(readHeads(head(404, line)).decision,
              c.accepted ? "failing status" : "malformed");
    EXPECT_EQ(readHeads(head(100, line)).decision, want);
    // The same line in a proxy's answer. Its names are held to the rule even though its length and
    // codings are passed over.
    EXPECT_EQ(readHeads(head(200, line), true).decision,
              c.accepted ? "tunnel open" : "malformed");
    // The status is refused at the blank line, which a bad name keeps the reader from reaching, so
    // "malformed" takes the place of "proxy refused".
    EXPECT_EQ(readHeads(head(407, line), true).decision,
              c.accepted ? "proxy refused" : "malformed");
  }
  // The line after a bad name is not read: the head ends there.
  Read read =
      readHeads(head(200, "Content-Length : 2\r\nContent-Length: 2\r\n"));
  EXPECT_EQ(read.decision, "malformed");
  // The flag is set at the end of a head, and this one was given up at its first field.
  EXPECT_FALSE(read.body_wanted);
  // Trailers come after the body has started, and are not judged.
  EXPECT_EQ(readHeads(head(200) + "X Bad : trailer\r\n\r\n").decision,
            "body wanted");
}

// The reader holds a field back until a line that is no fold arrives, and joins each fold to it
// with one space: "Location: /ok" and " %zz" are judged as "/ok %zz", whose escape is bad. A blank
// fold adds no text and does not mark the field as folded, so a Content-Length followed by one
// still holds. A fold with text makes the length or coding of a 200 malformed, even where the
// joined value would be a good one.
TEST(ReplyHead, FoldedLinesAreJoinedToTheFieldTheyContinue) {
  const struct {
    const char* name;
    std::string text;
    // A refusal of a folded field comes with the line after the fold, here often the blank line
    // that head adds.
    std::string decision;
    bool gzip;
  } cases[] = {
      {"Content-Length, a second number on the next line",
       head(200, "Content-Length: 5\r\n 7\r\n"), "malformed", false},
      {"Content-Length, folded with a tab",
       head(200, "Content-Length: 5\r\n\t7\r\n"), "malformed", false},
      // RFC 9112 would take the joined "5"; libcurl reads the first line,
      // finds no number there and frames nothing.
      {"Content-Length, the number on the next line only",
       head(200, "Content-Length:\r\n 5\r\n"), "malformed", false},
      {"Content-Length, a blank line after it",
       head(200, "Content-Length: 5\r\n \t\r\n"), "body wanted", false},
      {"Content-Length of a 204 is not judged",
       head(204, "Content-Length: 5\r\n 7\r\n"), "body wanted", false},
      {"the second Content-Length, folded",
       head(200, "Content-Length: 64\r\nContent-Length: 6\r\n 4\r\n"),
       "malformed", false},
      {"Transfer-Encoding, folded",
       head(200, "Transfer-Encoding:\r\n chunked\r\n"), "malformed", false},
      {"Transfer-Encoding, a blank line after it",
       head(200, "Transfer-Encoding: chunked\r\n \r\n"), "body wanted", false},
      {"Location, joined into a bad escape",
       head(301, "Location: /ok\r\n %zz\r\n"), "invalid location", false},
      {"Location, the reference on the next line only",
       head(302, "Location:\r\n /bad%zz\r\n"), "invalid location", false},
      {"Location, joined with a space, still valid",
       head(307, "Location: /a\r\n\tb\r\n"), "failing status", false},
      {"Content-Encoding, the coding on the next line",
       head(200, "Content-Encoding:\r\n gzip\r\n"), "body wanted", true},
      {"Content-Encoding, a second coding on the next line",
       head(200, "Content-Encoding: gzip\r\n , br\r\n"), "body wanted", false},
      {"a fold ends with the next field",
       head(200, "X-Note: a\r\n b\r\nContent-Encoding: gzip\r\n"),
       "body wanted", true},
      {"a fold of a line that is no field",
       head(200, "no colon here\r\n Content-Length: x\r\n"), "malformed",
       false},
      {"a fold may hold blanks before a colon",
       head(200, "X-Note: a\r\n b : c\r\n"), "body wanted", false},
      {"a fold right after the status line",
       "HTTP/1.1 200 OK\r\n X-Note: a\r\nContent-Length: 5\r\n\r\n",
       "malformed", false},
      {"a blank fold right after the status line",
       "HTTP/1.1 200 OK\r\n \r\n\r\n", "malformed", false},
      {"a fold right after an interim status line",
       "HTTP/1.1 100 Continue\r\n\tx\r\n\r\n" + head(200), "malformed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read read = readHeads(c.text);
    EXPECT_EQ(read.decision, c.decision);
    // Checked in every case, because the way a Content-Encoding was joined does not show in the
    // decision: "gzip" after an empty first line sets the flag, "gzip , br" does not, and both
    // heads end in "body wanted".
    EXPECT_EQ(read.gzip, c.gzip);
  }
}

// The whole value is compared with gzip, without regard to letter case and with the blanks around
// it trimmed, so a list that contains gzip does not match. The first Content-Encoding line of a
// head settles the flag: identity followed by gzip leaves it false.
TEST(ReplyHead, OnlyGzipAloneIsDecoded) {
  const struct {
    const char* name;
    std::string fields;
    bool gzip;
  } cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", true},
      {"GZIP", "Content-Encoding: GZIP\r\n", true},
      {"GzIp with blanks", "content-encoding:  GzIp \t\r\n", true},
      {"none", "", false},
      {"deflate", "Content-Encoding: deflate\r\n", false},
      {"x-gzip", "Content-Encoding: x-gzip\r\n", false},
      {"br", "Content-Encoding: br\r\n", false},
      {"unknown", "Content-Encoding: x-unknown\r\n", false},
      {"gzip in a list", "Content-Encoding: gzip, identity\r\n", false},
      {"the first one counts",
       "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read read = readHeads(head(200, c.fields));
    // A coding other than gzip is no reason to refuse the head; it changes the flag and nothing
    // else.
    EXPECT_EQ(read.decision, "body wanted");
    EXPECT_EQ(read.gzip, c.gzip);
  }
  // An interim reply's coding is not the final head's.
  EXPECT_FALSE(
      readHeads(head(103, "Content-Encoding: gzip\r\n") + head(200)).gzip);
}

// After a CONNECT the first head is judged at its blank line by its status: 200 opens the tunnel
// and any other is refused. That includes 100, which is not passed over as an interim reply here.
// The head after an open tunnel follows the ordinary rules, so a 503 from the service is a failing
// status and not a refusal by the proxy.
TEST(ReplyHead, ProxyAnswerToConnectMustBeExactly200) {
  const struct {
    const char* name;
    // The proxy's answer, followed by the service's head where the tunnel is expected to open.
    std::string text;
    std::string decision;
  } cases[] = {
      {"200, then the service's head",
       "HTTP/1.1 200 Connection established\r\n\r\n" + head(200),
       "tunnel open, body wanted"},
      {"200, then a failing service", head(200) + head(503),
       "tunnel open, failing status"},
      // The proxy's own Content-Length and interim status do not count.
      {"200 with a bad Content-Length",
       head(200, "Content-Length: x\r\n") + head(200),
       "tunnel open, body wanted"},
      {"201", head(201), "proxy refused"},
      {"204", head(204), "proxy refused"},
      {"407", head(407, "Proxy-Authenticate: Basic\r\n"), "proxy refused"},
      {"100", head(100), "proxy refused"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeads(c.text, true).decision, c.decision);
  }
  // Without a CONNECT the same 201 is a final head like any other.
  EXPECT_EQ(readHeads(head(201)).decision, "body wanted");
}

}  // namespace
}  // namespace velquarn
