// libFuzzer target for the HTTP transport's response reader: a camera's
// answer as it arrives, cut into pieces at every 0xFE byte of the input, then
// the end of the connection. Whatever comes, the reader ends in one state,
// and never holds more than its limits. The same reader then reads the same
// bytes again after reset(), as for the next answer on a kept connection, and
// must come to the same end: nothing of one answer leaks into the next.
#include "connection/httpresponsereader.h"

#include <cstddef>
#include <cstdint>

namespace {
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}
constexpr qint64 maxBody = 4096;
} // namespace

namespace {

struct Outcome
{
    HttpResponseReader::State state;
    int status;
    QByteArray body;
    bool keeps;
};

Outcome readAll(HttpResponseReader &reader, const char *bytes, int length)
{
    int start = 0;
    for (int i = 0; i <= length; ++i) {
        if (i < length && quint8(bytes[i]) != 0xFE)
            continue;
        reader.feed(bytes + start, i - start);
        start = i + 1;
        require(reader.body().size() <= maxBody);
    }
    const bool keeps = reader.keepsConnection();
    const HttpResponseReader::State state = reader.finish();
    require(state != HttpResponseReader::State::Reading);
    if (state == HttpResponseReader::State::Complete)
        require(reader.status() >= 200 && reader.status() <= 999 && reader.body().size() <= maxBody);
    else
        require(!reader.failure().isEmpty() && !keeps);
    return {state, reader.status(), reader.body(), keeps};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const int length = int(size > (1 << 20) ? (1 << 20) : size);
    HttpResponseReader reader(maxBody);
    const Outcome first = readAll(reader, bytes, length);
    reader.reset();
    const Outcome second = readAll(reader, bytes, length);
    require(first.state == second.state && first.status == second.status && first.body == second.body
            && first.keeps == second.keeps);
    return 0;
}
