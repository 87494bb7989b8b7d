#pragma once

#include <QByteArray>
#include <QString>

// Reads one HTTP/1.x response from the bytes of a connection, as they come:
// the status line, the header fields, and a body delimited by Content-Length,
// by chunked transfer coding, or by the end of the connection. Interim 1xx
// responses are skipped. Nothing it is fed can make it hold more than the
// header limit plus `maxBody` bytes: a larger answer fails.
class HttpResponseReader
{
public:
    enum class State { Reading, Complete, Failed };

    static constexpr int maxHeaderSize = 16 * 1024;

    explicit HttpResponseReader(qint64 maxBody);

    // Takes the next bytes of the connection; returns the state after them.
    State feed(const char *data, int size);
    // The connection ended: a body that runs to the end is complete now.
    State finish();

    State state() const { return m_state; }
    int status() const { return m_status; }
    const QByteArray &reason() const { return m_reason; }
    const QByteArray &body() const { return m_body; }
    // Why reading failed, for the transport's error text.
    const QString &failure() const { return m_failure; }

private:
    enum class Part { StatusAndHeaders, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };
    enum class Framing { Length, Chunked, UntilClose };

    bool parseHead(const QByteArray &head);
    State fail(const QString &why);
    State complete();
    // Takes a CRLF-terminated line from the pending bytes; false when none is whole yet.
    bool takeLine(QByteArray &line);

    qint64 m_maxBody;
    State m_state = State::Reading;
    Part m_part = Part::StatusAndHeaders;
    Framing m_framing = Framing::UntilClose;
    qint64 m_remaining = 0;
    int m_status = 0;
    QByteArray m_reason;
    QByteArray m_pending;
    QByteArray m_body;
    QString m_failure;
};
