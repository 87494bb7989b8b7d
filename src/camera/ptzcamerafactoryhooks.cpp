/*
 * Keeps the process-wide factory hooks in one function-local static, whose functions are empty
 * until set.
 */
#include "camera/ptzcamerafactory.h"

namespace {
CameraFactoryHooks &hooks()
{
    static CameraFactoryHooks instance;
    return instance;
}
} // namespace

void setCameraFactoryHooksForTesting(CameraFactoryHooks newHooks)
{
    hooks() = std::move(newHooks);
}

const CameraFactoryHooks &cameraFactoryHooks()
{
    return hooks();
}
