#pragma once

#include <QByteArray>
#include <QString>

// Reads one HTTP/1.x response from the bytes of a connection, as they come:
// the status line, the header fields, and a body delimited by Content-Length,
// by chunked transfer coding, or by the end of the connection. Interim 1xx
// responses are skipped. Nothing it is fed can make it hold more than the
// header limit plus `maxBody` bytes: a larger answer fails.
//
// One reader serves every response of a kept-alive connection: reset() starts
// the next one and keeps the buffers it has grown, so that reading answers of
// the sizes seen before allocates nothing.
class HttpResponseReader
{
public:
    enum class State { Reading, Complete, Failed };

    static constexpr int maxHeaderSize = 16 * 1024;

    explicit HttpResponseReader(qint64 maxBody);

    // Forgets the response read so far; the next bytes begin a new one.
    void reset();

    // Takes the next bytes of the connection; returns the state after them.
    // Bytes after a complete response are not read: they only make the
    // connection unfit for another request (see keepsConnection()).
    State feed(const char *data, int size);
    // The connection ended: a body that runs to the end is complete now.
    State finish();

    State state() const { return m_state; }
    int status() const { return m_status; }
    const QByteArray &reason() const { return m_reason; }
    const QByteArray &body() const { return m_body; }
    // Why reading failed, for the transport's error text.
    const QString &failure() const { return m_failure; }

    // A complete response after which the connection may carry the next
    // request: HTTP/1.1 unless the server said "Connection: close", HTTP/1.0
    // only with "Connection: keep-alive"; the body's end was known from its
    // framing, not from the end of the connection; and the server sent
    // nothing after it (we never pipeline, so such bytes answer nothing).
    bool keepsConnection() const;

private:
    enum class Part { StatusAndHeaders, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };
    enum class Framing { Length, Chunked, UntilClose };

    bool parseHead(const char *head, int size);
    State fail(const QString &why);
    State complete();
    // Length of the CRLF-terminated line at the start of the pending bytes,
    // without its CRLF; -1 when none is whole yet.
    int lineLength() const;

    qint64 m_maxBody;
    State m_state = State::Reading;
    Part m_part = Part::StatusAndHeaders;
    Framing m_framing = Framing::UntilClose;
    qint64 m_remaining = 0;
    int m_status = 0;
    bool m_persistent = false;
    bool m_surplus = false;
    QByteArray m_reason;
    QByteArray m_pending;
    QByteArray m_body;
    QString m_failure;
};
