// libFuzzer target for the NDI source-name match: the source list a finder
// hands over comes from the network (names announced by any machine), so the
// names are arbitrary bytes, and entries may have no name at all.
// The input is split at NUL bytes: the first piece is the requested name (as
// the application's QString from its UTF-8, or the raw bytes when byte 0 is
// odd), the others the source names; a piece "\x01" stands for a null name.
// Checked: the match is the first source whose name is byte for byte the
// requested name in UTF-8, and there is one whenever such a source is listed.
#include "ndi/ndisourcename.h"

#include "sinkconnection.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool raw = data[0] & 1;
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size && pieces.size() < 256; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += char(data[i]);
    }

    // Raw: the requested bytes, NULs impossible; else what QML would hand over.
    const QByteArray wanted = raw ? QByteArray::fromStdString(pieces[0])
                                  : QString::fromUtf8(pieces[0].data(), int(pieces[0].size())).toUtf8();
    std::vector<ndi::Source> sources;
    for (size_t i = 1; i < pieces.size(); ++i)
        sources.push_back({pieces[i] == "\x01" ? nullptr : pieces[i].c_str(), nullptr});

    const ndi::Source *match = ndi::sourceNamed(sources.data(), uint32_t(sources.size()), wanted);
    const ndi::Source *first = nullptr;
    for (const ndi::Source &s : sources) {
        if (s.ndiName && std::strlen(s.ndiName) == size_t(wanted.size())
            && std::memcmp(s.ndiName, wanted.constData(), size_t(wanted.size())) == 0) {
            first = &s;
            break;
        }
    }
    check(match == first);

    // A name with a NUL in it (QML can make one) is nobody's.
    const QByteArray withNul = wanted + '\0' + wanted;
    check(!ndi::sourceNamed(sources.data(), uint32_t(sources.size()), withNul));
    check(!ndi::sourceNamed(nullptr, 5, wanted));
    return 0;
}
