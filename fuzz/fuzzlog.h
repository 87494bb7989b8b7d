#pragma once

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// Log output of a fuzz target: the project's lines at info level and above are
// produced (so that the code that builds them runs) and dropped, and none may
// be longer than `maxLogLine` characters: a line that grows with the input (a
// hex dump of a whole datagram) is a flood of its own.
constexpr int maxLogLine = 1024;

inline void fuzzLogHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.size() > maxLogLine) {
        std::fprintf(stderr, "log line of %d characters: %s...\n", int(message.size()),
                     qUtf8Printable(message.left(200)));
        std::abort();
    }
}

inline void installFuzzLogging()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nPTZCameraControl*.info=true"));
    qInstallMessageHandler(&fuzzLogHandler);
}

// From LLVMFuzzerInitialize: the one application of the process, and the
// limited log lines (none may grow with the input).
inline void startFuzzApplication(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    installFuzzLogging();
}
