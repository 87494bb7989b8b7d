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

// Where shown lines go: the running input's trace, so that they stand between
// the events that caused them.
inline void (*fuzzLogShown)(const QString &message) = nullptr;

inline void fuzzLogHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    static const bool shown = qEnvironmentVariableIsSet("PTZ_FUZZ_LOG");
    if (shown) {
        if (fuzzLogShown)
            fuzzLogShown(message);
        else
            std::fprintf(stderr, "  log: %s\n", qUtf8Printable(message));
    }
    if (message.size() > maxLogLine) {
        std::fprintf(stderr, "log line of %d characters: %s...\n", int(message.size()),
                     qUtf8Printable(message.left(200)));
        std::abort();
    }
}

inline void installFuzzLogging()
{
    // PTZ_FUZZ_LOG=1 shows every line of the project, debug included, when an
    // input is replayed to see what the controller made of it.
    QLoggingCategory::setFilterRules(qEnvironmentVariableIsSet("PTZ_FUZZ_LOG")
                                         ? QStringLiteral("*.debug=false\nPTZCameraControl*=true")
                                         : QStringLiteral("*.debug=false\nPTZCameraControl*.info=true"));
    qInstallMessageHandler(&fuzzLogHandler);
}

// From LLVMFuzzerInitialize: the one application of the process, and the
// limited log lines (none may grow with the input).
inline void startFuzzApplication(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    installFuzzLogging();
}
