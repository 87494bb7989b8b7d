// libFuzzer target for the Panasonic controller's send discipline as a whole,
// driven through a PTZCamera element, with the virtual camera's own command
// handling and motion model (ptzsim) as the oracle. The input is a script of
// events: requests of the element (velocities, targets, presets, focus,
// tally), the HTTP exchange (a request reaching the camera, its answer, a busy,
// unsupported or out-of-range refusal, a garbage or wrong body, a lost
// request or answer, a time-out), reconnects, address changes, a replaced
// transport, steps of the clock, and the element going away. After every step
// the rules below are checked; a broken rule prints the event trace and aborts.
//
//  - every request is /cgi-bin/aw_ptz?cmd=%23<command>&res=1 with a command of
//    the AW list in its ranges (speeds 01-99, 50 stops; presets 00-99), and
//    the virtual camera never refuses one as unsupported or out of range;
//  - each carries the latest value asked for (a speed, a preset, the focus
//    mode): nothing requested before a newer request goes out after it, and
//    a recall asked for before a newer drive or stop never goes out after it;
//  - at most one request in flight, as the HTTP transport takes one, and
//    none into a transport the element has retired;
//  - requests arrive at the camera at least 130 ms apart, and leave at least
//    130 ms apart, on the tick clock;
//  - a command refused unsupported (eR1) or out of range (eR3) is not sent
//    again until it is asked for again; one refused busy (eR2) is;
//  - bounded: a handful of requests per step;
//  - once the camera answers everything for a while, it holds the last
//    requested motion (by the virtual camera's own state);
//  - once the element is gone, a camera that was asked to move is stopped,
//    unless a recall was asked for since (Panasonic targets send nothing).
//
// Every Qt timer of this process runs on the tick count (TickDispatcher), and
// the SharedTimers with them (SharedTimerForTesting), so the controller's
// pacing, its time-outs, the idle question and a retired controller's wait
// for its last stop all follow the script's clock.
#include "camera/ptzcamera.h"
#include "camera/ptzcamerafactory.h"
#include "common/postedcall.h"
#include "common/sharedtimer.h"
#include "common/tickcount.h"
#include "connection/ptzcameraconnection.h"
#include "panasonic/panasoniccameracontroller.h"

#include "fuzzlog.h"
#include "fuzzscript.h"

#include "panasonicsim.h"
#include "simcamera.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Qt's timers on the tick count: a timer fires once the tick count has moved
// its interval past its start. A wait for more events (a nested event loop,
// such as the one that finishes a retired controller) moves the clock to the
// next timer instead of waiting.
class TickDispatcher : public QAbstractEventDispatcher
{
public:
    // Moves the clock by the given milliseconds (and whatever follows it).
    std::function<void(quint32)> jump;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override
    {
        emit awake();
        PostedCall::sendPostedEventsAndCalls();
        bool fired = fireDue();
        if (!fired && (flags & QEventLoop::WaitForMoreEvents)) {
            const quint32 wait = qMax<quint32>(1, untilNext());
            if (jump)
                jump(wait);
            else
                TickCountForTesting::advance(wait);
            PostedCall::sendPostedEventsAndCalls();
            fired = fireDue();
        }
        return fired;
    }

    // Milliseconds until the next timer is due (1000 when none runs).
    quint32 untilNext() const
    {
        quint32 next = 1000;
        const quint32 now = tickCount();
        for (const Timer &t : timers) {
            const quint32 elapsed = now - t.start;
            next = qMin(next, elapsed >= quint32(t.interval) ? 0u : quint32(t.interval) - elapsed);
        }
        return next;
    }

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    void registerTimer(int id, qint64 interval, Qt::TimerType type, QObject *object) override
#else
    void registerTimer(int id, int interval, Qt::TimerType type, QObject *object) override
#endif
    {
        timers.push_back(Timer{id, qint64(interval), type, object, tickCount()});
    }
    bool unregisterTimer(int id) override
    {
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->id == id) {
                timers.erase(it);
                return true;
            }
        }
        return false;
    }
    bool unregisterTimers(QObject *object) override
    {
        const size_t before = timers.size();
        timers.erase(std::remove_if(timers.begin(), timers.end(), [object](const Timer &t) { return t.object == object; }),
                     timers.end());
        return timers.size() != before;
    }
    QList<TimerInfo> registeredTimers(QObject *object) const override
    {
        QList<TimerInfo> list;
        for (const Timer &t : timers) {
            if (t.object == object)
                list.append(TimerInfo(t.id, int(t.interval), t.type));
        }
        return list;
    }
    int remainingTime(int id) override
    {
        const quint32 now = tickCount();
        for (const Timer &t : timers) {
            if (t.id == id) {
                const quint32 elapsed = now - t.start;
                return elapsed >= quint32(t.interval) ? 0 : int(quint32(t.interval) - elapsed);
            }
        }
        return -1;
    }
    void registerSocketNotifier(QSocketNotifier *) override {}
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void wakeUp() override {}
    void interrupt() override {}
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    bool hasPendingEvents() override { return false; }
    void flush() override {}
#endif

private:
    struct Timer
    {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject *object;
        quint32 start;
    };

    bool fireDue()
    {
        const quint32 now = tickCount();
        std::vector<int> due;
        for (const Timer &t : timers) {
            if (now - t.start >= quint32(t.interval))
                due.push_back(t.id);
        }
        for (int id : due) {
            // A handler of an earlier one may have stopped this one.
            auto it = std::find_if(timers.begin(), timers.end(), [id](const Timer &t) { return t.id == id; });
            if (it == timers.end())
                continue;
            it->start = now;
            QObject *object = it->object;
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
        }
        return !due.empty();
    }

    std::vector<Timer> timers;
};

TickDispatcher *dispatcher = nullptr;

class Run;

// The HTTP transport as the controller sees it: always open, busy from a
// write until the request ends, one way or the other; the script decides how.
class ScriptedHttp : public PTZCameraConnection
{
public:
    struct Request
    {
        QByteArray packet;
        QByteArray command;
        quint32 writtenAt = 0;
        bool arrived = false;
        // The request of the element that this command carries out.
        quint64 asked = 0;
        QByteArray answer;
    };

    ScriptedHttp(Run *run, QObject *parent) : PTZCameraConnection(parent), run(run) {}

    bool isOpen() override { return true; }
    bool open() override { return true; }
    bool close() override { return true; }
    bool isReadyToWrite() override { return !inFlight; }
    bool writePacket(QByteArray packet) override;

    // The request ends as the HTTP transport ends one: handlers of
    // the packet and error() still find it busy.
    void answer(const QByteArray &body)
    {
        deliverPacket(body);
        release();
    }
    void fail(const QString &reason)
    {
        emit error(QStringLiteral("Request failed:") + reason);
        release();
    }
    void release()
    {
        inFlight.reset();
        emit readyToWrite();
    }
    // Dropped unreported, as an address change drops it.
    void drop() { inFlight.reset(); }
    void changeTo(const QString &address) { emit changeAddress(address); }
    void reconnect()
    {
        inFlight.reset();
        emit disconnected();
        emit connected();
    }

    std::optional<Request> inFlight;

private:
    Run *run;
};

constexpr double velocities[] = {0, 0.1, -0.1, 0.5, -0.5, 1, -1, 0.001, -0.001, 0.03, -0.03, 2, -7, NAN, 0, 0};

constexpr quint32 minimumGap = 130;
constexpr quint32 transportTimeout = 1500; // the HTTP transport's own, on the tick count

// The AW speed byte of a velocity, from Panasonic's command list: 50 stops,
// 01 is full speed one way and 99 the other; truncated toward 50.
int awSpeed(double velocity)
{
    if (std::isnan(velocity))
        return 50;
    velocity = std::max(-1.0, std::min(1.0, velocity));
    return int(velocity * 49) + 50;
}

int digitsAt(const QByteArray &text, int at, int count)
{
    int value = 0;
    for (int i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return text.size() >= at + count ? value : -1;
}

// The name of one of the commands this controller sends, or empty.
QByteArray commandName(const QByteArray &command)
{
    if (command.size() == 8 && command.startsWith("#PTS"))
        return "PTS";
    if (command.size() == 4 && command.startsWith("#D1"))
        return "D1";
    if (command.size() == 4 && (command.startsWith("#Z") || command.startsWith("#M") || command.startsWith("#R")))
        return command.mid(1, 1);
    if (command == "#O")
        return "O";
    return {};
}

class Run
{
public:
    Run()
    {
        sim.camera.setManualTime(true);
        setCameraFactoryHooksForTesting({[this](PTZCamera::ConnectionType, PTZCamera::Protocol, QObject *parent) {
                                             auto *http = new ScriptedHttp(this, parent);
                                             made.emplace_back(http);
                                             return static_cast<PTZCameraConnection *>(http);
                                         },
                                         {}});
        dispatcher->jump = [this](quint32 ms) { pass(ms); };
        element = new PTZCamera;
        // Before the controller connects: the request is noted before the
        // controller can act on it.
        watchElement();
        element->classBegin();
        element->setProtocol(PTZCamera::Panasonic);
        element->setConnectionType(PTZCamera::Network);
        element->componentComplete();
        element->setEnabled(true);
        if (!qobject_cast<PanasonicCameraController *>(element->controller()) || !wire())
            fail("no Panasonic controller on the scripted transport");
        settle();
    }

    ~Run()
    {
        if (element)
            destroy();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        dispatcher->jump = nullptr;
        setCameraFactoryHooksForTesting({});
    }

    void play(Script &script)
    {
        int events = 0;
        while (!script.done() && events++ < 400 && element) {
            step(script);
            settle();
        }
        if (element)
            finish();
        else
            afterDestruction();
    }

    // A write into a scripted transport.
    bool written(ScriptedHttp *into, const QByteArray &packet);

private:
    void note(const std::string &line) { trace.note(line); }

    [[noreturn]] void fail(const std::string &why) { trace.fail(why); }

    ScriptedHttp *wire() const
    {
        return element ? static_cast<ScriptedHttp *>(element->getConnection()) : nullptr;
    }

    // What the operator asked for, kept from the element's own signals.
    void watchElement()
    {
        const auto velocityChanged = [this](const char *name, bool zoom) {
            return [this, name, zoom](double v) {
                note(std::string("element ") + name + " velocity " + std::to_string(v));
                velocitySeq = ask(zoom ? "Z" : "PTS");
                busyOwed.erase("R"); // a newer velocity replaces a recall not taken yet
                if (!(v == 0))
                    stopOwed = true;
            };
        };
        QObject::connect(element, &PTZCamera::panVelocityChanged, velocityChanged("pan", false));
        QObject::connect(element, &PTZCamera::tiltVelocityChanged, velocityChanged("tilt", false));
        QObject::connect(element, &PTZCamera::zoomVelocityChanged, velocityChanged("zoom", true));
        QObject::connect(element, &PTZCamera::autoFocusChanged, [this](bool on) {
            note(std::string("element auto focus ") + (on ? "on" : "off"));
            ask("D1");
        });
    }

    // A new transport or address: the controller gives the camera its state
    // again, which is no resend.
    void newCameraState()
    {
        ask("PTS");
        ask("Z");
        ask("D1");
    }

    // The element asks for a new value of a command.
    quint64 ask(const QByteArray &name)
    {
        asked[name] = ++sequence;
        return sequence;
    }

    // The latest value of the command was refused as unsupported or out of range.
    bool isRefused(const QByteArray &name) const
    {
        const auto it = refused.find(name);
        return it != refused.end() && it->second == asked.at(name);
    }

    void velocity(int axis, double value)
    {
        if (axis == 0) element->setPanVelocity(value);
        if (axis == 1) element->setTiltVelocity(value);
        if (axis == 2) element->setZoomVelocity(value);
    }

    void step(Script &script)
    {
        const uint8_t op = script.next() % 32;
        ScriptedHttp *http = wire();
        switch (op) {
        case 0: case 1: case 2:
            velocity(op, velocities[script.next() % 16]);
            break;
        case 3:
            note("element stops everything");
            velocity(0, 0);
            velocity(1, 0);
            velocity(2, 0);
            break;
        case 4: {
            const double pan = int(script.next()) * 2 - 256, tilt = int(script.next()) - 128;
            note("element pan-tilt target " + std::to_string(pan) + " " + std::to_string(tilt));
            element->setPanPosition(pan);
            element->setTiltPosition(tilt);
            break;
        }
        case 5: {
            const double zoom = script.next() / 16.0;
            note("element zoom target " + std::to_string(zoom));
            element->setZoomRatio(zoom);
            break;
        }
        case 6: {
            const int slot = int(script.next() % 128) - 14;
            note("element recall " + std::to_string(slot));
            if (slot >= 0 && slot <= 99) {
                recallSlot = slot;
                recallSeq = ask("R");
                stopOwed = false;
            }
            element->loadPreset(slot);
            break;
        }
        case 7: {
            const int slot = int(script.next() % 128) - 14;
            note("element save " + std::to_string(slot));
            if (slot >= 0 && slot <= 99) {
                saveSlot = slot;
                ask("M");
            }
            element->savePreset(slot);
            break;
        }
        case 8:
            element->setAutoFocus(!element->getAutoFocus());
            break;
        case 9: {
            const int level = script.next() % 20 - 2;
            note("element tally " + std::to_string(level));
            element->setTallyLevel(level);
            break;
        }
        case 10: {
            const int value = script.next();
            note("element focus " + std::to_string(value) + ", camera ID " + std::to_string(value % 9));
            element->setFocus(value / 255.0);
            element->setCameraID(value % 9);
            break;
        }
        case 11: case 12: case 13: case 14:
            answer(http, Answer::Executed);
            break;
        case 15:
            if (http && http->inFlight)
                arrive(*http->inFlight);
            break;
        case 16:
            answer(http, Answer::Busy);
            break;
        case 17:
            answer(http, Answer::Unsupported);
            break;
        case 18:
            answer(http, Answer::OutOfRange);
            break;
        case 19:
            answer(http, Answer::Garbage, &script);
            break;
        case 20:
            answer(http, Answer::Wrong, &script);
            break;
        case 21: case 22:
            if (http && http->inFlight) {
                if (op == 22)
                    arrive(*http->inFlight);
                note(op == 22 ? "answer lost: connection reset" : "request lost: connection refused");
                http->fail(QStringLiteral("Connection refused"));
            }
            break;
        case 23:
            if (http) {
                note("transport disconnected and connected again");
                newCameraState();
                http->reconnect();
            }
            break;
        case 24:
            if (http) {
                note("address changed");
                http->drop();
                newCameraState();
                http->changeTo(QStringLiteral("127.0.0.%1").arg(script.next()));
            }
            break;
        case 25:
            note("transport replaced");
            newCameraState();
            element->setConnectionType(PTZCamera::SerialPort);
            element->setConnectionType(PTZCamera::Network);
            if (!wire())
                fail("no transport after replacing it");
            break;
        case 26: case 27: case 28:
            clock(quint32(script.next()) * 20);
            break;
        case 29:
            clock(script.next() % 200);
            break;
        case 30:
            if (script.next() < 48)
                destroy();
            break;
        case 31:
            sim.pana.setErrorForm(script.next() & 1 ? PanasonicSim::ErrorForm::Prefix
                                                    : PanasonicSim::ErrorForm::Published);
            break;
        }
    }

    enum class Answer { Executed, Busy, Unsupported, OutOfRange, Garbage, Wrong };

    // The request reaches the camera, which answers it as `kind` says (the
    // answer may still be lost on the way back). Its gap to the request
    // before is the camera's.
    void arrive(ScriptedHttp::Request &request, Answer kind = Answer::Executed)
    {
        if (request.arrived)
            return;
        request.arrived = true;
        note("arrives " + request.command.toStdString());
        if (lastArrival && tickCount() - *lastArrival < minimumGap)
            fail("two requests arrived " + std::to_string(tickCount() - *lastArrival) + " ms apart at the camera");
        lastArrival = tickCount();

        const QByteArray &command = request.command;
        const QByteArray name = commandName(command);
        switch (kind) {
        case Answer::Executed:
        case Answer::Garbage:
        case Answer::Wrong:
            request.answer = sim.pana.answerCommand(command);
            if (request.answer.startsWith("eR") || request.answer.startsWith("ER"))
                fail("the camera refused " + command.toStdString() + ": " + request.answer.toStdString());
            executed[name] = request.asked;
            break;
        case Answer::Busy:
            sim.pana.faultPlan().busyRequests = 1;
            request.answer = sim.pana.answerCommand(command);
            sim.pana.faultPlan().busyRequests = 0;
            // The idle question is asked anew anyway; a recall that a newer
            // velocity replaced is not owed.
            if (name != "O" && !(name == "R" && velocitySeq > request.asked))
                busyOwed[name] = true;
            break;
        case Answer::Unsupported:
            sim.pana.setLacking({name});
            request.answer = sim.pana.answerCommand(command);
            sim.pana.setLacking({});
            refused[name] = request.asked;
            break;
        case Answer::OutOfRange:
            request.answer = sim.pana.refusal('3', command);
            refused[name] = request.asked;
            break;
        }
    }

    // "eR1:" or "eR3:" (either case) followed by the command or the first
    // letters of its answer, as cameras write their refusals.
    static bool readsAsRefusalOf(const QByteArray &body, const ScriptedHttp::Request &request)
    {
        if (body.size() < 5 || (body[0] != 'e' && body[0] != 'E') || (body[1] != 'r' && body[1] != 'R')
            || (body[2] != '1' && body[2] != '3') || body[3] != ':')
            return false;
        const QByteArray rest = body.mid(4);
        const QByteArray command = request.command.startsWith('#') ? request.command.mid(1) : request.command;
        QByteArray prefix;
        for (char c : request.answer) {
            if (c >= '0' && c <= '9')
                break;
            prefix.append(c);
        }
        return (!command.isEmpty() && rest.startsWith(commandName(request.command)))
            || (!prefix.isEmpty() && rest.startsWith(prefix));
    }

    // The request in flight ends with an answer: the camera's own, or a
    // garbage or wrong body in place of it (then the controller cannot tell
    // what became of the command, which the camera did execute).
    void answer(ScriptedHttp *http, Answer kind, Script *script = nullptr)
    {
        if (!http || !http->inFlight)
            return;
        ScriptedHttp::Request &request = *http->inFlight;
        arrive(request, kind);
        QByteArray body = request.answer;
        if (kind == Answer::Garbage) {
            body.clear();
            const int n = script->next() % 24;
            for (int i = 0; i < n; ++i)
                body.append(char(script->next()));
        } else if (kind == Answer::Wrong && !history.empty()) {
            body = history[script->next() % history.size()];
        }
        // A body in place of the answer that reads as the camera's refusal of
        // this very command (unsupported or out of range) is what the
        // controller was told: it holds the motion before, as after a refusal.
        if (kind != Answer::Executed && readsAsRefusalOf(body, request))
            refused[commandName(request.command)] = request.asked;
        note("answer " + body.toStdString());
        if (history.size() < 32)
            history.push_back(body);
        http->answer(body);
    }

    // Time passes for the clock, the camera's head and every timer; the
    // transport gives up a request after its own time-out.
    void pass(quint32 ms)
    {
        check();
        TickCountForTesting::advance(ms);
        sim.camera.advance(ms / 1000.0);
        for (ScriptedHttp *http : transports()) {
            if (http->inFlight && tickCount() - http->inFlight->writtenAt > transportTimeout) {
                note("request timed out in the transport");
                http->fail(QStringLiteral("No reply within %1 ms").arg(transportTimeout));
            }
        }
    }

    std::vector<ScriptedHttp *> transports() const
    {
        std::vector<ScriptedHttp *> list;
        for (const QPointer<ScriptedHttp> &http : made) {
            if (http && !http->signalsBlocked())
                list.push_back(http.data());
        }
        return list;
    }

    quint32 untilTransportTimeout() const
    {
        quint32 next = 1000;
        for (ScriptedHttp *http : transports()) {
            if (http->inFlight) {
                const quint32 elapsed = tickCount() - http->inFlight->writtenAt;
                next = qMin(next, elapsed > transportTimeout ? 0u : transportTimeout + 1 - elapsed);
            }
        }
        return next;
    }

    void clock(quint32 ms)
    {
        note("clock +" + std::to_string(ms) + " ms");
        quint32 remaining = ms;
        for (;;) {
            settle();
            if (remaining == 0)
                break;
            const quint32 slice = qBound<quint32>(1, qMin(dispatcher->untilNext(), untilTransportTimeout()), remaining);
            pass(slice);
            remaining -= slice;
        }
    }

    void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        check();
    }

    void check()
    {
        if (writtenInStep > 8)
            fail("a flood of " + std::to_string(writtenInStep) + " requests in one step");
        writtenInStep = 0;
    }

    // The element goes away: a camera that was asked to move gets its last
    // stop, through a controller kept until it went.
    void destroy()
    {
        note("element destroyed");
        // A camera that refused the stop as unsupported or out of range
        // cannot be stopped with it.
        refusedStop[0] = isRefused("PTS");
        refusedStop[1] = isRefused("Z");
        // The last stop is a request of its own.
        ask("PTS");
        ask("Z");
        healthy = true;
        for (ScriptedHttp *http : transports())
            answerLater(http);
        PTZCamera *gone = element;
        element = nullptr;
        delete gone;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // From here on every request reaches the camera and is answered.
    void answerLater(ScriptedHttp *http)
    {
        if (!http->inFlight)
            return;
        QPointer<ScriptedHttp> guarded(http);
        const quint32 writtenAt = http->inFlight->writtenAt;
        QMetaObject::invokeMethod(http, [this, guarded, writtenAt] {
            if (guarded && guarded->inFlight && guarded->inFlight->writtenAt == writtenAt)
                answer(guarded.data(), Answer::Executed);
        }, Qt::QueuedConnection);
    }

    void afterDestruction()
    {
        // Long enough for any recall to have arrived.
        clockWithoutElement(10000);
        if (!stopOwed)
            return;
        for (int axis = 0; axis < SimCamera::AxisCount; ++axis) {
            if (refusedStop[axis < 2 ? 0 : 1])
                continue;
            if (sim.camera.velocity(SimCamera::Axis(axis)) != 0)
                fail(std::string("the camera still moves after the element went: axis ") + std::to_string(axis));
        }
    }

    void clockWithoutElement(quint32 ms)
    {
        while (ms > 0) {
            const quint32 slice = qMin<quint32>(ms, 100);
            pass(slice);
            ms -= slice;
            settle();
        }
    }

    // Everything is answered as the camera answers, for long enough for any
    // resend, retry and recall.
    void finish()
    {
        note("healthy from here");
        healthy = true;
        for (ScriptedHttp *http : transports())
            answerLater(http);
        clock(10000);
        for (const auto &owed : busyOwed) {
            if (owed.second)
                fail("a command refused as busy was not sent again: " + owed.first.toStdString());
        }
        const SimCamera &head = sim.camera;
        const auto holds = [&](int axis, double requested, const QByteArray &name) {
            const char *axisName = axis == 0 ? "pan" : axis == 1 ? "tilt" : "zoom";
            if (isRefused(name))
                return; // the camera refused the latest value: it holds the one before
            const double v = head.velocity(SimCamera::Axis(axis));
            // The recall moves every axis; any newer velocity replaces it,
            // and the camera follows every velocity again.
            if (recallSeq > velocitySeq) {
                // A recall lost on the way or refused is not sent again.
                if (executed["R"] != asked["R"] || isRefused("R"))
                    return;
                if (v != 0)
                    fail(std::string(axisName) + " still moving 10 s after a recall");
                return;
            }
            const int speed = awSpeed(requested);
            if (speed == 50 && v != 0)
                fail(std::string(axisName) + " moving after the stop");
            if (speed > 50 && !(v > 0))
                fail(std::string(axisName) + " not driving up/right as asked");
            if (speed < 50 && !(v < 0))
                fail(std::string(axisName) + " not driving down/left as asked");
        };
        holds(0, element->getPanVelocity(), "PTS");
        holds(1, element->getTiltVelocity(), "PTS");
        holds(2, element->getZoomVelocity(), "Z");
    }

    friend class ScriptedHttp;

    struct Sim
    {
        SimCamera camera;
        PanasonicSim pana{&camera};
    } sim;
    PTZCamera *element = nullptr;
    std::vector<QPointer<ScriptedHttp>> made;
    EventTrace trace{"panasonic controller fuzz", 2000};
    std::vector<QByteArray> history;

    quint64 sequence = 0;
    quint64 velocitySeq = 0, recallSeq = 0;
    int recallSlot = -1, saveSlot = -1;
    // A non-zero velocity was asked for and no recall since.
    bool stopOwed = false;
    // By command name: the latest request of the element, and the request
    // whose command the camera refused as unsupported or out of range.
    std::map<QByteArray, quint64> asked{{"PTS", 0}, {"Z", 0}, {"M", 0}, {"R", 0}, {"D1", 0}, {"O", 0}};
    std::map<QByteArray, quint64> refused;
    // By command name: the request whose command the camera last executed.
    std::map<QByteArray, quint64> executed;
    // Commands refused eR2 and not sent since.
    std::map<QByteArray, bool> busyOwed;
    std::optional<quint32> lastArrival, lastWrite;
    int writtenInStep = 0;
    bool healthy = false;
    bool refusedStop[2] = {};
};

bool ScriptedHttp::writePacket(QByteArray packet)
{
    return run->written(this, packet);
}

bool Run::written(ScriptedHttp *into, const QByteArray &packet)
{
    ++writtenInStep;
    QByteArray command;
    if (!PanasonicSim::commandOf(packet, &command))
        fail("a request path the camera does not serve: " + packet.toStdString());
    note("written " + command.toStdString());
    if (into->signalsBlocked())
        fail("a write into a transport the element retired: " + packet.toStdString());
    if (into->inFlight)
        fail("a second request while " + into->inFlight->command.toStdString() + " is in flight");
    if (!command.startsWith('#')
        || packet != "/cgi-bin/aw_ptz?cmd=%23" + command.mid(1) + "&res=1")
        fail("not a well-formed camera command request: " + packet.toStdString());

    const QByteArray name = commandName(command);
    if (name.isEmpty())
        fail("a command this controller does not send: " + command.toStdString());
    const bool retired = !element;
    if (name == "PTS") {
        const int pan = digitsAt(command, 4, 2), tilt = digitsAt(command, 6, 2);
        if (pan < 1 || pan > 99 || tilt < 1 || tilt > 99)
            fail("pan-tilt speed out of range: " + command.toStdString());
        const int wantPan = retired ? 50 : awSpeed(element->getPanVelocity());
        const int wantTilt = retired ? 50 : awSpeed(element->getTiltVelocity());
        if (pan != wantPan || tilt != wantTilt)
            fail("not the latest pan-tilt speed (" + std::to_string(wantPan) + " " + std::to_string(wantTilt)
                 + "): " + command.toStdString());
    } else if (name == "Z") {
        const int zoom = digitsAt(command, 2, 2);
        if (zoom < 1 || zoom > 99)
            fail("zoom speed out of range: " + command.toStdString());
        const int want = retired ? 50 : awSpeed(element->getZoomVelocity());
        if (zoom != want)
            fail("not the latest zoom speed (" + std::to_string(want) + "): " + command.toStdString());
    } else if (name == "M" || name == "R") {
        const int slot = digitsAt(command, 2, 2);
        if (slot < 0 || slot > 99)
            fail("preset out of range: " + command.toStdString());
        if (slot != (name == "M" ? saveSlot : recallSlot))
            fail("not the latest preset asked for: " + command.toStdString());
        if (name == "R" && velocitySeq > recallSeq)
            fail("a recall asked for before a newer velocity went out after it: " + command.toStdString());
    } else if (name == "D1") {
        if (command[3] != '0' && command[3] != '1')
            fail("focus mode out of range: " + command.toStdString());
        if (!retired && (command[3] == '1') != element->getAutoFocus())
            fail("not the latest focus mode: " + command.toStdString());
    }

    // Refusals: unsupported and out of range stay refused, busy is sent again.
    // The idle question is asked anew each time, refused or not.
    if (name != "O" && isRefused(name))
        fail("a command refused as unsupported or out of range sent again: " + command.toStdString());
    busyOwed.erase(name);

    const quint32 now = tickCount();
    if (lastWrite && now - *lastWrite < minimumGap)
        fail("two requests sent " + std::to_string(now - *lastWrite) + " ms apart");
    lastWrite = now;
    ScriptedHttp::Request request;
    request.packet = packet;
    request.command = command;
    request.writtenAt = now;
    request.asked = asked.at(name);
    into->inFlight = request;
    if (healthy)
        answerLater(into);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    dispatcher = new TickDispatcher;
    QCoreApplication::setEventDispatcher(dispatcher);
    startFuzzApplication(argc, argv);
    // The pacing and the deadlines are SharedTimers: on this clock too.
    SharedTimerForTesting::followTickCount(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return playScript<Run>(data, size);
}
