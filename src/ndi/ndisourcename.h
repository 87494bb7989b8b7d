#pragma once

#include "ndi/ndiruntime.h"

#include <QByteArray>

namespace ndi {

// The first of `count` sources whose NDI name is exactly `utf8Name` (the
// requested name in UTF-8): byte for byte, letter case included. Null when
// none is. The names come from the network, so entries may be null or not
// valid UTF-8; a name that is not valid UTF-8 matches no requested name, even
// one that reads the same once its bad bytes are replaced.
const Source *sourceNamed(const Source *sources, uint32_t count, const QByteArray &utf8Name);

} // namespace ndi
