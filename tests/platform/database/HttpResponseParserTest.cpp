// The response reader of the database client, fed whole and byte by byte.

#include "HttpResponseParser.h"

#include <gtest/gtest.h>

#include <string>

using namespace vantrel;
using State = HttpResponseParser::State;

namespace {

// One row is a server's byte stream and what the parser must report after it, however the bytes
// are cut up.
struct Case
{
    const char *name;
    std::string bytes;
    // Expected after the last byte. Rows with closeThenComplete give Incomplete here and must turn
    // Complete on the close.
    State state;
    // A 0 in a Malformed row means the status is not checked; otherwise it is compared even when
    // the answer is Malformed.
    int status;
    // Compared only when the parser ends up Complete; in other rows the value has no effect.
    bool keepAlive;
    bool closeThenComplete = false; // the server closes after the bytes
};

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Lengths must match their bodies: {"error":1} with its line feed is 12 bytes, and chunk size A is
// hexadecimal for the 10 digits after it. check() looks up "a body cut short by the close" by
// name, so rename it in both places.
const Case kCases[] = {
    {"silent write, kept open", "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n",
     State::Complete, 204, true},
    {"body of a stated length", "HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\n\r\n{\"error\":1}\n", State::Complete,
     400, true},
    {"chunked, with an extension and a trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nnull\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
     State::Complete, 200, true},
    {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     State::Complete, 200, true},
    {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", State::Complete, 200, true},
    {"not modified carries no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", State::Complete, 304,
     true},
    {"server asks to close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", State::Complete, 200,
     false},
    {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", State::Complete, 200, false},
    {"HTTP/1.0 kept open when asked", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
     State::Complete, 200, true},
    {"body until the close", "HTTP/1.1 500 Oops\r\n\r\nsomething broke", State::Incomplete, 500, false, true},
    {"bytes after the answer spoil the connection", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204", State::Complete, 204,
     false},
    {"a body cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", State::Incomplete, 200,
     false},
    {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", State::Malformed, 0, false},
    {"status out of range", "HTTP/1.1 999 What\r\n\r\n", State::Malformed, 0, false},
    {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::Malformed, 200,
     false},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", State::Malformed, 200, false},
    {"a coding other than chunked ends with the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz",
     State::Incomplete, 200, false, true},
    {"a repeated length as a list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", State::Complete, 200, true},
    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::Malformed, 200, false},
    {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n",
     State::Malformed, 200, false},
    {"an upgrade nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", State::Malformed,
     101, false},
    {"header line without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", State::Malformed, 200, false},
    {"endless head", "HTTP/1.1 200 OK\r\nX-Big: " + repeated('a', 70000) + "\r\n\r\n", State::Malformed, 200, false},
};

class ResponseCases : public ::testing::TestWithParam<Case>
{
};

// Calls closed() on some rows, which tells the parser that the connection ended, so each parser is
// checked once and after its last byte.
void check(HttpResponseParser &parser, const Case &c, const char *how)
{
    SCOPED_TRACE(std::string(c.name) + ", fed " + how);
    if (c.closeThenComplete) {
        EXPECT_EQ(parser.state(), State::Incomplete);
        // Moves the parser on to Complete, so the keepAlive check below also runs for these rows.
        EXPECT_EQ(parser.closed(), State::Complete);
    } else {
        EXPECT_EQ(parser.state(), c.state);
    }
    // Rows such as the negative length expect 200, because the status line was read before the
    // fault in a later header.
    if (c.state != State::Malformed || c.status != 0) {
        EXPECT_EQ(parser.status(), c.status);
    }
    if (parser.state() == State::Complete) {
        EXPECT_EQ(parser.keepAlive(), c.keepAlive);
    }
    // Only 3 of the 10 stated bytes came. A close completes a body without a stated length, but
    // must make this one Malformed.
    if (std::string(c.name) == "a body cut short by the close") {
        EXPECT_EQ(parser.closed(), State::Malformed);
    }
}

TEST_P(ResponseCases, ReadsTheSameWholeOrByteByByte)
{
    const Case &c = GetParam();
    HttpResponseParser whole;
    whole.feed(c.bytes.data(), qsizetype(c.bytes.size()));
    check(whole, c, "whole");

    HttpResponseParser bytewise;
    // Goes on feeding after the parser is Complete or Malformed, so those states have to hold. For
    // the 204 with bytes after it, the state stays Complete while keepAlive turns false.
    for (const char byte : c.bytes)
        bytewise.feed(&byte, 1);
    check(bytewise, c, "byte by byte");
}

// Test names may not contain spaces as the row names do, so the index is used: the first row is
// case0. A row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(HttpResponseParser, ResponseCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return "case" + std::to_string(info.index); });

TEST(HttpResponseParser, StartsAfreshAfterReset)
{
    HttpResponseParser parser;
    EXPECT_FALSE(parser.started());
    EXPECT_EQ(parser.feed(QByteArray("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")), State::Complete);
    EXPECT_TRUE(parser.started());
    // Without this the second answer would count as bytes after a complete one, which spoils the
    // connection, and keepAlive would be false at the end.
    parser.reset();
    EXPECT_FALSE(parser.started());
    // Back to the value of a parser that has read no status line, not the 503 from before.
    EXPECT_EQ(parser.status(), 0);
    EXPECT_EQ(parser.feed(QByteArray("HTTP/1.1 204 No Content\r\n\r\n")), State::Complete);
    EXPECT_EQ(parser.status(), 204);
    EXPECT_TRUE(parser.keepAlive());
}

} // namespace
