/*
 * Walks arriving bytes through a state machine that finds where one HTTP response ends. feed()
 * loops over m_part: the line-based parts gather a line with takeLine() and parse it, while the
 * sized body parts only count m_remaining down. Once the header block ends, headersDone() chooses
 * how the body is delimited from what the header fields left in the members. All progress lives in
 * members, so a response may be split between calls at any byte. A complete or malformed result
 * stands until reset().
 */
#include "HttpResponseParser.h"

#include <QList>

#include <algorithm>

#include <cstring>

namespace vantrel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-negative decimal that fits; false for anything else, signs and blanks included.
bool parseDecimal(const QByteArray &text, qint64 &value)
{
    // Eighteen digits stay below the qint64 maximum of about 9.2e18, so the loop needs no overflow
    // check.
    if (text.isEmpty() || text.size() > 18)
        return false;
    value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// A chunk size: hexadecimal, optionally followed by ";extension".
bool parseChunkSize(const QByteArray &line, qint64 &value)
{
    QByteArray digits = line;
    const qsizetype extension = digits.indexOf(';');
    if (extension >= 0)
        digits.truncate(extension);
    digits = digits.trimmed();
    // Fifteen hex digits are at most 60 bits, so the value cannot overflow or turn negative.
    // "1A;x=y" is cut to "1A" and gives 1 * 16 + 10 = 26.
    if (digits.isEmpty() || digits.size() > 15)
        return false;
    value = 0;
    for (const char c : digits) {
        int digit;
        if (isDigit(c))
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

} // namespace

void HttpResponseParser::reset()
{
    *this = HttpResponseParser();
}

// Malformed is final: feed() and closed() return it unchanged until reset(), and the connection is
// not offered for reuse.
HttpResponseParser::State HttpResponseParser::fail()
{
    m_state = State::Malformed;
    m_keepAlive = false;
    return m_state;
}

// Moves `data` past what it took. A partial line waits in m_pending, so "HTTP/1.1 20" followed by
// "4 No Content" and a line end comes out as one line.
HttpResponseParser::LineRead HttpResponseParser::takeLine(const char *&data, const char *end, QByteArray &line)
{
    const char *newline = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
    const qsizetype taken = newline ? qsizetype(newline - data) + 1 : qsizetype(end - data);
    // The header block as a whole is bounded; so is a chunk's size line.
    const bool inHeader = m_part != Part::ChunkSize && m_part != Part::ChunkEnd;
    // Checked before appending, so m_pending cannot outgrow the limit. Status line, headers and
    // trailers draw on one running total that interim answers do not restart; a chunk line is
    // measured alone, since a long body may have many.
    if (inHeader ? m_headerBytes + taken > kMaxHeaderBytes : m_pending.size() + taken > kMaxChunkLineBytes)
        return LineRead::TooLong;
    if (inHeader)
        m_headerBytes += taken;
    m_pending.append(data, newline ? taken - 1 : taken);
    data += taken;
    if (!newline)
        return LineRead::NeedMore;
    // Stripped only once the line is whole, because the carriage return may have come in an
    // earlier piece. A bare newline also ends a line.
    if (m_pending.endsWith('\r'))
        m_pending.chop(1);
    line = m_pending;
    m_pending.clear();
    return LineRead::Line;
}

bool HttpResponseParser::statusLine(const QByteArray &line)
{
    // "HTTP/1.1 204 No Content"
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return false;
    if (!isDigit(line[7]))
        return false;
    m_http10 = line[7] == '0';
    if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return false;
    m_status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return m_status >= 100 && m_status <= 599;
}

bool HttpResponseParser::header(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    // Rejects a line without a colon or with an empty name. Together with the blank check below,
    // this also refuses folded continuation lines.
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon).toLower();
    if (name.contains(' ') || name.contains('\t'))
        return false;
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        // Repeated lengths, also as a list ("5, 5"), must agree.
        for (const QByteArray &item : value.split(',')) {
            qint64 length = 0;
            if (!parseDecimal(item.trimmed(), length))
                return false;
            // m_contentLength is -1 until a length is seen and outlives this call, so separate
            // Content-Length lines are compared too.
            if (m_contentLength >= 0 && m_contentLength != length)
                return false;
            m_contentLength = length;
        }
    } else if (name == "transfer-encoding") {
        // Chunked last: the chunks tell the end; any other coding last: the close does.
        const QList<QByteArray> codings = value.toLower().split(',');
        m_chunked = codings.last().trimmed() == "chunked";
        m_untilClose = !m_chunked;
    } else if (name == "connection") {
        for (const QByteArray &token : value.toLower().split(',')) {
            const QByteArray option = token.trimmed();
            if (option == "close")
                m_connectionClose = true;
            else if (option == "keep-alive")
                m_connectionKeepAlive = true;
        }
    }
    return true;
}

// Runs at the empty line after the headers, and sets m_part for what follows; false means the
// response is unacceptable.
bool HttpResponseParser::headersDone()
{
    if (m_status < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
        if (m_status == 101)
            return false; // no upgrade was asked for
        // Clears what the interim headers set, so that its length or connection options cannot
        // leak into the final answer.
        m_part = Part::StatusLine;
        m_status = 0;
        m_contentLength = -1;
        m_chunked = false;
        m_untilClose = false;
        m_connectionClose = false;
        m_connectionKeepAlive = false;
        return true;
    }
    // HTTP/1.1 connections persist unless closed explicitly, HTTP/1.0 ones only on request;
    // "close" wins if both options appear.
    m_keepAlive = !m_connectionClose && (!m_http10 || m_connectionKeepAlive);
    // These statuses never have a body, whatever length the headers state. After them the order
    // matters: a transfer coding overrides Content-Length.
    if (m_status == 204 || m_status == 304) {
        m_part = Part::Done;
    } else if (m_chunked) {
        m_part = Part::ChunkSize;
    } else if (m_untilClose) {
        m_part = Part::UntilClose;
        m_keepAlive = false;
    } else if (m_contentLength >= 0) {
        m_remaining = m_contentLength;
        m_part = m_remaining > 0 ? Part::FixedBody : Part::Done;
    } else {
        m_part = Part::UntilClose;
        m_keepAlive = false;
    }
    return true;
}

HttpResponseParser::State HttpResponseParser::feed(const char *data, qsizetype size)
{
    if (m_state != State::Incomplete) {
        // Bytes behind a complete response belong to no request, so keepAlive() turns false.
        if (size > 0 && m_state == State::Complete)
            m_extraBytes = true;
        return m_state;
    }
    if (size > 0)
        m_started = true;
    const char *end = data + size;
    QByteArray line;
    while (m_part != Part::Done) {
        switch (m_part) {
        case Part::StatusLine:
        case Part::Headers:
        case Part::Trailers:
        case Part::ChunkSize:
        case Part::ChunkEnd: {
            if (data == end)
                return m_state;
            const LineRead read = takeLine(data, end, line);
            if (read == LineRead::TooLong)
                return fail();
            if (read == LineRead::NeedMore)
                return m_state;
            if (m_part == Part::StatusLine) {
                if (!statusLine(line))
                    return fail();
                m_part = Part::Headers;
            } else if (m_part == Part::Headers) {
                if (line.isEmpty()) {
                    if (!headersDone())
                        return fail();
                } else if (!header(line)) {
                    return fail();
                }
            } else if (m_part == Part::ChunkSize) {
                qint64 chunk = 0;
                if (!parseChunkSize(line, chunk))
                    return fail();
                m_remaining = chunk;
                // A zero size is the last chunk. "5", "hello", an empty line, "0" and an empty
                // line pass through ChunkSize, ChunkData, ChunkEnd, ChunkSize and Trailers to
                // Done.
                m_part = chunk > 0 ? Part::ChunkData : Part::Trailers;
            } else if (m_part == Part::ChunkEnd) {
                if (!line.isEmpty())
                    return fail();
                m_part = Part::ChunkSize;
            } else if (line.isEmpty()) { // Trailers
                m_part = Part::Done;
            }
            break;
        }
        case Part::FixedBody:
        case Part::ChunkData: {
            const qint64 taken = std::min<qint64>(m_remaining, qint64(end - data));
            data += taken;
            m_remaining -= taken;
            // Something still owed means this piece is used up; the next call resumes with the
            // reduced count.
            if (m_remaining > 0)
                return m_state;
            m_part = m_part == Part::FixedBody ? Part::Done : Part::ChunkEnd;
            break;
        }
        case Part::UntilClose:
            // The state stays Incomplete however much arrives; only closed() can complete such a
            // body.
            return m_state;
        case Part::Done:
            break;
        }
    }
    m_state = State::Complete;
    if (data != end)
        m_extraBytes = true;
    return m_state;
}

HttpResponseParser::State HttpResponseParser::closed()
{
    if (m_state != State::Incomplete)
        return m_state;
    if (m_part == Part::UntilClose) {
        m_state = State::Complete;
        return m_state;
    }
    // A close anywhere else cuts the response short, even before its first byte; started() tells
    // those cases apart.
    return fail();
}

} // namespace vantrel
