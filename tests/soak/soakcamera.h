#pragma once

#include <QString>

class QObject;
class QQmlEngine;
class SimControl;

// A PTZCamera created from QML as an application writes it, with a random
// driver of its own (velocities, stops, absolute targets, presets) that runs
// while its property `driving` is true, against the virtual camera `sim`:
// its pseudo-terminal when `serial`, else its UDP address, accepting answers
// from `host` only. `protocol` is the PTZCamera.Protocol name ("VISCA").
// Null, with `error` set, when the QML does not load.
QObject *createSoakCamera(QQmlEngine &engine, const char *name, const char *protocol, bool serial,
                          const SimControl &sim, const QString &host, int seed, QString *error);
