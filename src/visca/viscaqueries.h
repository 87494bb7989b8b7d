#pragma once

#include "visca/viscacommand.h"

#include "common/logging.h"

// VISCA inquiries (8x 09 .. FF). The camera answers them at once with a
// completion that carries data (y0 50 .. FF) and no acknowledge, so they never
// occupy one of the camera's command sockets.
namespace visca {

// An inquiry: consumes a completion with data while it is Sent, whatever the
// answer's address and socket, and decodes it with parse().
class Query : public Command
{
    Q_OBJECT

public:
    bool handleReply(const visca::Reply &reply) override;

public slots:
    // Decodes answer data and emits ready(); data too short is ignored.
    virtual void parse(const QByteArray &data) = 0;

protected:
    Query(const char *bytes, int length, LogCategory category);
};

// 8x 09 06 12 FF -> y0 50 0p 0p 0p 0p 0t 0t 0t 0t FF (raw pan, tilt); an
// answer with a high nibble set in any data byte is ignored.
class QueryPTPosition : public Query
{
    Q_OBJECT

public:
    explicit QueryPTPosition(LogCategory category = lcPtzVisca);
    void parse(const QByteArray &data) override;

signals:
    void ready(double pan, double tilt);
};

// 8x 09 04 47 FF -> y0 50 0p 0q 0r 0s FF (raw zoom); an answer with a high
// nibble set in any data byte is ignored.
class QueryZoomPosition : public Query
{
    Q_OBJECT

public:
    explicit QueryZoomPosition(LogCategory category = lcPtzVisca);
    void parse(const QByteArray &data) override;

signals:
    void ready(double zoom);
};

// 8x 09 7E 01 0A FF -> y0 50 0p FF (tally lamp on when p is not 0).
class QueryTally : public Query
{
    Q_OBJECT

public:
    explicit QueryTally(LogCategory category = lcPtzVisca);
    void parse(const QByteArray &data) override;

signals:
    void ready(bool enabled);
};

// 8x 09 7E 01 0A 01 FF -> y0 50 0p FF (tally level p).
class QueryTallyLevel : public Query
{
    Q_OBJECT

public:
    explicit QueryTallyLevel(LogCategory category = lcPtzVisca);
    void parse(const QByteArray &data) override;

signals:
    void ready(int level);
};

// 8x 09 00 02 FF -> y0 50 gg gg hh hh jj jj kk FF (vendor, model, ROM, sockets).
class QueryCamVersion : public Query
{
    Q_OBJECT

public:
    explicit QueryCamVersion(LogCategory category = lcPtzVisca);
    void parse(const QByteArray &data) override;

signals:
    void ready(int venderID, int modelID, int romRevision, int maxSocket);
};

// Four bytes of one nibble each, most significant first, as an unsigned
// 16-bit value. The bytes are not masked: the position inquiries ignore an
// answer with any byte above 0x0F before they get here.
quint16 nibbleValue(const char *bytes);

} // namespace visca
