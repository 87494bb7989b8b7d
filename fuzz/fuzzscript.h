#pragma once

// The frame of every controller fuzz target: the application the controllers
// need, the script read from the fuzz input, and the byte dumps of its trace.
#include "common/tickcount.h"

#include "fuzzlog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string hex(const QByteArray &bytes) { return bytes.toHex(' ').toUpper().toStdString(); }

// The input, read byte by byte; zeros once it runs out.
struct Script
{
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// From LLVMFuzzerInitialize: the one application of the process, and the
// limited log lines (none may grow with the input).
inline void startFuzzApplication(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    installFuzzLogging();
}

// From LLVMFuzzerTestOneInput: every input starts at the same tick and is
// read to 4096 bytes at most.
inline Script startScript(const uint8_t *data, size_t size)
{
    TickCountForTesting::set(1000);
    return Script{data, qMin<size_t>(size, 4096)};
}
