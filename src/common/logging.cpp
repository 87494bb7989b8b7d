#include "common/logging.h"

// Info and above by default: the send and receive paths log several debug
// lines per request, which cost more than the request itself when a studio
// drives many cameras. The log rules (QT_LOGGING_RULES, QT_LOGGING_CONF,
// QLoggingCategory::setFilterRules) still turn debug output on.
Q_LOGGING_CATEGORY(lcPtz, "PTZCameraControl", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPtzVisca, "PTZCameraControl.visca", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPtzFreed, "PTZCameraControl.freed", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPtzPelco, "PTZCameraControl.pelco", QtInfoMsg)
