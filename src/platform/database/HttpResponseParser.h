#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vantrel {

// Reads one HTTP/1.1 response from a byte stream, as it arrives in pieces: the
// status, whether the connection may carry another request, and where the response
// ends. The body is only counted, never kept: the client asks for silent answers
// and needs no more than the status.
class HttpResponseParser
{
public:
    enum class State { Incomplete, Complete, Malformed };

    // Limits on what a well-behaved server sends before the body.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

    // Forgets everything: ready for the next response.
    void reset();

    // Takes the next bytes. Bytes after a complete response are not consumed;
    // `extraBytes()` tells whether there were any.
    State feed(const char *data, qsizetype size);
    State feed(const QByteArray &bytes) { return feed(bytes.constData(), bytes.size()); }

    // The server closed the connection: ends a body that runs until the close.
    State closed();

    State state() const { return m_state; }
    // The final status (interim 1xx answers are skipped); 0 until known.
    int status() const { return m_status; }
    // Whether the connection may carry the next request once the response is complete.
    bool keepAlive() const { return m_keepAlive && !m_extraBytes; }
    // Whether any byte of a response has arrived since the last reset.
    bool started() const { return m_started; }
    bool extraBytes() const { return m_extraBytes; }

private:
    enum class Part { StatusLine, Headers, FixedBody, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done };

    enum class LineRead { Line, NeedMore, TooLong };
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    // The next line from the stream, without its line end.
    LineRead takeLine(const char *&data, const char *end, QByteArray &line);
    bool statusLine(const QByteArray &line);
    bool header(const QByteArray &line);
    bool headersDone();
    State fail();

    State m_state = State::Incomplete;
    Part m_part = Part::StatusLine;
    QByteArray m_pending; // an unfinished line
    qsizetype m_headerBytes = 0;
    int m_status = 0;
    bool m_http10 = false;
    bool m_keepAlive = true;
    bool m_connectionClose = false;
    bool m_connectionKeepAlive = false;
    bool m_chunked = false;
    bool m_untilClose = false; // a transfer coding other than chunked comes last
    qint64 m_contentLength = -1;
    qint64 m_remaining = 0;
    bool m_started = false;
    bool m_extraBytes = false;
};

} // namespace vantrel
