// libFuzzer target for the HTTP transport's response reader: a camera's
// answer as it arrives, cut into pieces at every 0xFE byte of the input, then
// the end of the connection. Whatever comes, the reader ends in one state,
// and never holds more than its limits.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const int length = int(size > (1 << 20) ? (1 << 20) : size);
    HttpResponseReader reader(maxBody);
    int start = 0;
    for (int i = 0; i <= length; ++i) {
        if (i < length && quint8(bytes[i]) != 0xFE)
            continue;
        reader.feed(bytes + start, i - start);
        start = i + 1;
        require(reader.body().size() <= maxBody);
    }
    const HttpResponseReader::State state = reader.finish();
    require(state != HttpResponseReader::State::Reading);
    if (state == HttpResponseReader::State::Complete)
        require(reader.status() >= 200 && reader.status() <= 999 && reader.body().size() <= maxBody);
    else
        require(!reader.failure().isEmpty());
    return 0;
}
