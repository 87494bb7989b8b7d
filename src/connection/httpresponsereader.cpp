#include "connection/httpresponsereader.h"

#include <QList>

namespace {

bool parseDecimal(const QByteArray &text, qint64 &value)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > 15)
        return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool parseChunkSize(const QByteArray &line, qint64 &value)
{
    // Chunk extensions after ";" carry nothing for us.
    const int semicolon = line.indexOf(';');
    const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
    if (digits.isEmpty() || digits.size() > 12)
        return false;
    value = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        value = value * 16 + v;
    }
    return true;
}

} // namespace

HttpResponseReader::HttpResponseReader(qint64 maxBody)
    : m_maxBody(maxBody)
{
}

HttpResponseReader::State HttpResponseReader::fail(const QString &why)
{
    m_state = State::Failed;
    m_failure = why;
    m_pending.clear();
    m_body.clear();
    return m_state;
}

HttpResponseReader::State HttpResponseReader::complete()
{
    m_state = State::Complete;
    m_pending.clear();
    return m_state;
}

bool HttpResponseReader::takeLine(QByteArray &line)
{
    const int end = m_pending.indexOf("\r\n");
    if (end < 0)
        return false;
    line = m_pending.left(end);
    m_pending.remove(0, end + 2);
    return true;
}

bool HttpResponseReader::parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    if (!statusLine.startsWith("HTTP/1."))
        return false;
    const int firstSpace = statusLine.indexOf(' ');
    if (firstSpace < 0)
        return false;
    const QByteArray rest = statusLine.mid(firstSpace + 1);
    const int secondSpace = rest.indexOf(' ');
    const QByteArray code = secondSpace < 0 ? rest : rest.left(secondSpace);
    qint64 status = 0;
    if (code.size() != 3 || !parseDecimal(code, status) || status < 100)
        return false;
    m_status = int(status);
    m_reason = secondSpace < 0 ? QByteArray() : rest.mid(secondSpace + 1).trimmed();

    bool chunked = false;
    bool hasLength = false;
    qint64 length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding") {
            chunked = value.toLower().contains("chunked");
        } else if (name == "content-length") {
            qint64 parsed = 0;
            // Two different lengths leave the body's end unknown.
            if (!parseDecimal(value, parsed) || (hasLength && parsed != length))
                return false;
            hasLength = true;
            length = parsed;
        }
    }
    if (m_status == 204 || m_status == 304) {
        m_framing = Framing::Length;
        m_remaining = 0;
    } else if (chunked) {
        m_framing = Framing::Chunked;
    } else if (hasLength) {
        m_framing = Framing::Length;
        m_remaining = length;
    } else {
        m_framing = Framing::UntilClose;
    }
    return true;
}

HttpResponseReader::State HttpResponseReader::feed(const char *data, int size)
{
    if (m_state != State::Reading)
        return m_state;
    if (size > 0)
        m_pending.append(data, size);

    for (;;) {
        switch (m_part) {
        case Part::StatusAndHeaders: {
            const int end = m_pending.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_pending.size() > maxHeaderSize)
                    return fail(QStringLiteral("Reply header larger than %1 bytes").arg(maxHeaderSize));
                return m_state;
            }
            if (end > maxHeaderSize)
                return fail(QStringLiteral("Reply header larger than %1 bytes").arg(maxHeaderSize));
            const QByteArray head = m_pending.left(end);
            m_pending.remove(0, end + 4);
            if (!parseHead(head))
                return fail(QStringLiteral("Malformed reply"));
            if (m_status >= 100 && m_status < 200)
                continue; // an interim answer; the real one follows
            if (m_framing == Framing::Length && m_remaining > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            m_part = m_framing == Framing::Chunked ? Part::ChunkSize : Part::Body;
            break;
        }
        case Part::Body:
            if (m_framing == Framing::Length) {
                const int take = int(qMin<qint64>(m_remaining, m_pending.size()));
                m_body.append(m_pending.constData(), take);
                m_pending.remove(0, take);
                m_remaining -= take;
                return m_remaining == 0 ? complete() : m_state;
            }
            if (m_body.size() + m_pending.size() > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            m_body.append(m_pending);
            m_pending.clear();
            return m_state;
        case Part::ChunkSize: {
            QByteArray line;
            if (!takeLine(line)) {
                if (m_pending.size() > 1024)
                    return fail(QStringLiteral("Malformed reply"));
                return m_state;
            }
            if (!parseChunkSize(line, m_remaining))
                return fail(QStringLiteral("Malformed reply"));
            if (m_body.size() + m_remaining > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            m_part = m_remaining == 0 ? Part::Trailer : Part::ChunkData;
            break;
        }
        case Part::ChunkData: {
            const int take = int(qMin<qint64>(m_remaining, m_pending.size()));
            m_body.append(m_pending.constData(), take);
            m_pending.remove(0, take);
            m_remaining -= take;
            if (m_remaining > 0)
                return m_state;
            m_part = Part::ChunkDataEnd;
            break;
        }
        case Part::ChunkDataEnd:
            if (m_pending.size() < 2)
                return m_state;
            if (!m_pending.startsWith("\r\n"))
                return fail(QStringLiteral("Malformed reply"));
            m_pending.remove(0, 2);
            m_part = Part::ChunkSize;
            break;
        case Part::Trailer: {
            QByteArray line;
            if (!takeLine(line)) {
                if (m_pending.size() > maxHeaderSize)
                    return fail(QStringLiteral("Malformed reply"));
                return m_state;
            }
            if (line.isEmpty())
                return complete();
            break;
        }
        }
    }
}

HttpResponseReader::State HttpResponseReader::finish()
{
    if (m_state != State::Reading)
        return m_state;
    if (m_part == Part::Body && m_framing == Framing::UntilClose)
        return complete();
    return fail(QStringLiteral("The remote host closed the connection"));
}
