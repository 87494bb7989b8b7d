#include "ndi/ndisourcename.h"

#include <cstring>

namespace ndi {

const Source *sourceNamed(const Source *sources, uint32_t count, const QByteArray &utf8Name)
{
    // An NDI name is a C string: a requested name with a NUL in it is no
    // source's name.
    if (!sources || utf8Name.contains('\0'))
        return nullptr;
    const size_t length = size_t(utf8Name.size());
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = sources[i].ndiName;
        // Neither holds a NUL before the end, so equal up to `length` and the
        // source's ending there is equality.
        if (name && std::strncmp(name, utf8Name.constData(), length) == 0 && name[length] == '\0')
            return &sources[i];
    }
    return nullptr;
}

} // namespace ndi
