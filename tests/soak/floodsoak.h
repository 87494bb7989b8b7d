#pragma once

#include <QStringList>

class QQmlEngine;

// The flood soak: a VISCA camera on each transport (UDP with the
// VISCA-over-IP header, plain UDP, a serial line), one after another, driven
// to move while the virtual camera sprays hostile datagrams (or random bytes
// on the line) from its own address between its real answers, then stopped
// while the flood goes on. Each run checks, by the virtual camera's head and
// the log the process wrote under the log rules in force: the stop reached
// the camera, requests kept reaching it, and the log stayed within its budget
// (1 MB a minute).
struct FloodSoakOptions
{
    int seconds = 60;          // per transport
    int datagramsPerSecond = 2000;
    int chunksPerSecond = 400; // serial line: chunks of 1 to 256 random bytes
    quint32 seed = 1;
    QStringList only;          // transports to run; empty: all
    QString logPath;           // where to write the whole log as counted; empty: nowhere
};

// 0 when every run passed, 1 when one failed, 2 when one could not start.
int runFloodSoak(QQmlEngine &engine, const FloodSoakOptions &options);
