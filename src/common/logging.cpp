#include "common/logging.h"

Q_LOGGING_CATEGORY(lcPtz, "PTZCameraControl")
Q_LOGGING_CATEGORY(lcPtzVisca, "PTZCameraControl.visca")
Q_LOGGING_CATEGORY(lcPtzFreed, "PTZCameraControl.freed")
Q_LOGGING_CATEGORY(lcPtzPelco, "PTZCameraControl.pelco")
