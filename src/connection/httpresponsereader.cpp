/*
 * Parses one HTTP/1.x response as a state machine over a buffer of unread bytes. feed() appends
 * the new bytes, then works through the current part (head, body, chunk size, chunk data, trailer)
 * until it needs more bytes or reaches an end state. parseHead() picks the framing, which decides
 * the parts that follow, and m_remaining counts down the bytes still due in the body or the
 * current chunk. Both end states go through complete() or fail() and last until reset(), which has
 * to come before the next response is fed.
 */
#include "connection/httpresponsereader.h"

#include <cstring>

namespace {

// A piece of the pending bytes, read in place: the head of a response is
// parsed without copying any of it.
struct Span
{
    // Borrowed, not owned: a span into m_pending is valid only until that array is changed.
    const char *begin;
    const char *end;

    int size() const { return int(end - begin); }
    bool isEmpty() const { return begin == end; }
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Lines are split at '\n' alone, so this also takes off the '\r' left at their end. A span of
// blanks only comes back empty.
Span trimmed(Span s)
{
    while (s.begin < s.end && isBlank(*s.begin))
        ++s.begin;
    while (s.end > s.begin && isBlank(s.end[-1]))
        --s.end;
    return s;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Only `s` is lowered, so `word` must be given in lower case. Comparing the lengths first keeps
// the loop inside the span.
bool equalsLower(Span s, const char *word)
{
    const int length = int(std::strlen(word));
    if (s.size() != length)
        return false;
    for (int i = 0; i < length; ++i) {
        if (lower(s.begin[i]) != word[i])
            return false;
    }
    return true;
}

// Finds `word`, given in lower case, anywhere in the span, so "gzip, Chunked" contains "chunked".
bool containsLower(Span s, const char *word)
{
    const int length = int(std::strlen(word));
    for (const char *at = s.begin; at + length <= s.end; ++at) {
        int i = 0;
        while (i < length && lower(at[i]) == word[i])
            ++i;
        if (i == length)
            return true;
    }
    return false;
}

const char *find(Span s, char c)
{
    // An empty span may hold null pointers, which memchr must not be given.
    const void *at = s.isEmpty() ? nullptr : std::memchr(s.begin, c, size_t(s.size()));
    return at ? static_cast<const char *>(at) : nullptr;
}

bool parseDecimal(Span text, qint64 &value)
{
    const Span digits = trimmed(text);
    // Fifteen digits stay far below the limit of qint64, so the loop below cannot overflow. A sign
    // or an inner blank is refused there as a non-digit.
    if (digits.isEmpty() || digits.size() > 15)
        return false;
    value = 0;
    for (const char *c = digits.begin; c < digits.end; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
    }
    return true;
}

bool parseChunkSize(Span line, qint64 &value)
{
    // Chunk extensions after ";" carry nothing for us.
    if (const char *semicolon = find(line, ';'))
        line.end = semicolon;
    const Span digits = trimmed(line);
    // Twelve hex digits are at most 48 bits, which leaves room to add the body size to the result
    // without overflow.
    if (digits.isEmpty() || digits.size() > 12)
        return false;
    value = 0;
    for (const char *p = digits.begin; p < digits.end; ++p) {
        const char c = *p;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // "1A" gives 1, then 1 * 16 + 10 = 26.
        value = value * 16 + v;
    }
    return true;
}

// Empties an array and keeps its storage for the next fill (Qt 5 frees the
// storage of an emptied array unless a capacity was reserved).
void empty(QByteArray &bytes)
{
    bytes.resize(0);
}

} // namespace

HttpResponseReader::HttpResponseReader(qint64 maxBody)
    : m_maxBody(maxBody)
{
    m_reason.reserve(16);
    m_pending.reserve(256);
    m_body.reserve(64);
}

void HttpResponseReader::reset()
{
    m_state = State::Reading;
    m_part = Part::StatusAndHeaders;
    m_framing = Framing::UntilClose;
    m_remaining = 0;
    m_status = 0;
    m_persistent = false;
    m_surplus = false;
    empty(m_reason);
    empty(m_pending);
    empty(m_body);
    m_failure.clear();
}

bool HttpResponseReader::keepsConnection() const
{
    // An UntilClose body completes only through finish(), when the connection is already gone.
    return m_state == State::Complete && m_persistent && !m_surplus && m_framing != Framing::UntilClose;
}

HttpResponseReader::State HttpResponseReader::fail(const QString &why)
{
    m_state = State::Failed;
    m_failure = why;
    // A partial body is dropped, so a failed response never shows one; status and reason stay as
    // last parsed.
    empty(m_pending);
    empty(m_body);
    return m_state;
}

HttpResponseReader::State HttpResponseReader::complete()
{
    m_state = State::Complete;
    // Has to be looked at before the buffer is emptied: what is left here came after the end of
    // the response.
    if (!m_pending.isEmpty())
        m_surplus = true;
    empty(m_pending);
    return m_state;
}

int HttpResponseReader::lineLength() const
{
    return m_pending.indexOf("\r\n");
}

// `head` ends before the blank line, so the last header line has no newline and runs to the end of
// the span. Returns false for a malformed status line or an unusable Content-Length.
bool HttpResponseReader::parseHead(const char *head, int size)
{
    const Span all{head, head + size};
    const char *newline = find(all, '\n');
    const Span statusLine = trimmed({all.begin, newline ? newline : all.end});
    static const char version[] = "HTTP/1.";
    // sizeof counts the terminating null, so the line must have at least 8 bytes: the 7 of
    // "HTTP/1." and the minor digit read below.
    if (statusLine.size() < int(sizeof version) || std::memcmp(statusLine.begin, version, sizeof version - 1) != 0)
        return false;
    const char minor = statusLine.begin[sizeof version - 1];
    const char *firstSpace = find(statusLine, ' ');
    if (!firstSpace)
        return false;
    const Span rest{firstSpace + 1, statusLine.end};
    const char *secondSpace = find(rest, ' ');
    const Span code{rest.begin, secondSpace ? secondSpace : rest.end};
    qint64 status = 0;
    // Three characters may still be "099" or hold a blank that parseDecimal() trims, hence the
    // lower bound as well.
    if (code.size() != 3 || !parseDecimal(code, status) || status < 100)
        return false;
    m_status = int(status);
    empty(m_reason);
    if (secondSpace) {
        const Span reason = trimmed({secondSpace + 1, rest.end});
        m_reason.append(reason.begin, reason.size());
    }

    bool chunked = false;
    bool hasLength = false;
    bool close = false;
    bool keepAlive = false;
    qint64 length = 0;
    const char *next = newline ? newline + 1 : all.end;
    while (next < all.end) {
        const char *end = find({next, all.end}, '\n');
        const Span line = trimmed({next, end ? end : all.end});
        next = end ? end + 1 : all.end;
        const char *colon = find(line, ':');
        // Lines with no colon or no name are passed over without failing the response.
        if (!colon || colon == line.begin)
            continue;
        const Span name = trimmed({line.begin, colon});
        const Span value = trimmed({colon + 1, line.end});
        if (equalsLower(name, "transfer-encoding")) {
            chunked = containsLower(value, "chunked");
        } else if (equalsLower(name, "content-length")) {
            qint64 parsed = 0;
            // Two different lengths leave the body's end unknown.
            if (!parseDecimal(value, parsed) || (hasLength && parsed != length))
                return false;
            hasLength = true;
            length = parsed;
        } else if (equalsLower(name, "connection")) {
            close = close || containsLower(value, "close");
            keepAlive = keepAlive || containsLower(value, "keep-alive");
        }
    }
    // HTTP/1.1 and later keep the connection unless told otherwise; 1.0 only when asked to.
    m_persistent = !close && (minor != '0' || keepAlive);
    // These statuses have no body whatever the header fields say, so this test comes first.
    // Chunked coding comes next and overrides a Content-Length.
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
    if (m_state != State::Reading) {
        if (m_state == State::Complete && size > 0)
            m_surplus = true;
        return m_state;
    }
    if (size > 0)
        m_pending.append(data, size);

    // One call may pass through several parts: a small response that arrives whole goes from
    // status line to complete() here.
    for (;;) {
        switch (m_part) {
        case Part::StatusAndHeaders: {
            const int end = m_pending.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_pending.size() > maxHeaderSize)
                    return fail(QStringLiteral("Reply header larger than %1 bytes").arg(maxHeaderSize));
                return m_state;
            }
            // A head that arrives whole in one call never meets the check above, so its size is
            // tested here too.
            if (end > maxHeaderSize)
                return fail(QStringLiteral("Reply header larger than %1 bytes").arg(maxHeaderSize));
            const bool parsed = parseHead(m_pending.constData(), end);
            // Only after parsing, because the spans of parseHead() point into these bytes. The 4
            // is the CRLF CRLF that ends the head.
            m_pending.remove(0, end + 4);
            if (!parsed)
                return fail(QStringLiteral("Malformed reply"));
            if (m_status >= 100 && m_status < 200)
                continue; // an interim answer; the real one follows
            // Refuses an announced length that is too large before any of the body is stored.
            if (m_framing == Framing::Length && m_remaining > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            m_part = m_framing == Framing::Chunked ? Part::ChunkSize : Part::Body;
            break;
        }
        case Part::Body:
            if (m_framing == Framing::Length) {
                // The smaller value never exceeds the int size of the buffer, so the cast loses
                // nothing. With a length of 0 nothing is taken and the response completes at once.
                const int take = int(qMin<qint64>(m_remaining, m_pending.size()));
                m_body.append(m_pending.constData(), take);
                m_pending.remove(0, take);
                m_remaining -= take;
                return m_remaining == 0 ? complete() : m_state;
            }
            if (m_body.size() + m_pending.size() > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            m_body.append(m_pending);
            empty(m_pending);
            // No byte count can end this body; the state stays Reading until finish().
            return m_state;
        case Part::ChunkSize: {
            const int length = lineLength();
            if (length < 0) {
                // Limits how much is buffered while waiting for the end of a size line.
                if (m_pending.size() > 1024)
                    return fail(QStringLiteral("Malformed reply"));
                return m_state;
            }
            const bool parsed = parseChunkSize({m_pending.constData(), m_pending.constData() + length}, m_remaining);
            m_pending.remove(0, length + 2);
            if (!parsed)
                return fail(QStringLiteral("Malformed reply"));
            // Tests the total with the announced chunk, before its data arrives: with a limit of
            // 100 and 90 bytes held, a chunk of 11 fails.
            if (m_body.size() + m_remaining > m_maxBody)
                return fail(QStringLiteral("Reply larger than %1 bytes").arg(m_maxBody));
            // A chunk of size 0 is the last one; trailer lines follow it instead of data.
            m_part = m_remaining == 0 ? Part::Trailer : Part::ChunkData;
            break;
        }
        case Part::ChunkData: {
            const int take = int(qMin<qint64>(m_remaining, m_pending.size()));
            m_body.append(m_pending.constData(), take);
            m_pending.remove(0, take);
            m_remaining -= take;
            // Bytes still due mean that the buffer was used up, so the next feed() carries on in
            // this chunk.
            if (m_remaining > 0)
                return m_state;
            m_part = Part::ChunkDataEnd;
            break;
        }
        case Part::ChunkDataEnd:
            // The CRLF after the data may be split between two reads; a lone '\r' waits for its
            // partner.
            if (m_pending.size() < 2)
                return m_state;
            if (!m_pending.startsWith("\r\n"))
                return fail(QStringLiteral("Malformed reply"));
            m_pending.remove(0, 2);
            m_part = Part::ChunkSize;
            break;
        case Part::Trailer: {
            const int length = lineLength();
            if (length < 0) {
                if (m_pending.size() > maxHeaderSize)
                    return fail(QStringLiteral("Malformed reply"));
                return m_state;
            }
            m_pending.remove(0, length + 2);
            // An empty line ends the trailer, and other lines are dropped unread. After "0\r\n" a
            // bare "\r\n" therefore completes the response.
            if (length == 0)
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
    // With any other framing, or inside the head, the end of the connection cuts the response
    // short and is a failure.
    if (m_part == Part::Body && m_framing == Framing::UntilClose)
        return complete();
    return fail(QStringLiteral("The remote host closed the connection"));
}
