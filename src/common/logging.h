#pragma once

#include <QLoggingCategory>

// "PTZCameraControl": camera core, transports and every controller.
Q_DECLARE_LOGGING_CATEGORY(lcPtz)
// "PTZCameraControl.visca": VISCA command objects.
Q_DECLARE_LOGGING_CATEGORY(lcPtzVisca)
// "PTZCameraControl.freed": FreeD command objects.
Q_DECLARE_LOGGING_CATEGORY(lcPtzFreed)
// "PTZCameraControl.pelco": Pelco-D command objects.
Q_DECLARE_LOGGING_CATEGORY(lcPtzPelco)
