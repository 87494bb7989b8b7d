/*
 * Answers camera commands that arrive as HTTP GET requests and carries them out on a SimCamera.
 * Bytes collect per connection in m_buffers, onReadable() cuts them into requests, handleRequest()
 * measures the gap since the last one and applies the planned faults, answerCommand() chooses
 * between a refusal and execute(), and respond() writes the result. m_buffers doubles as the list
 * of live connections: a socket missing from it counts as closed, and code that runs later checks
 * there first. answerCommand() and execute() need no socket and can be called directly.
 */
#include "panasonicsim.h"

#include "simcamera.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace {

constexpr int MaxHeaderBytes = 8192;

// Pan and tilt positions of #APC: 0x8000 is straight ahead, 0x2D09 and 0xD2F5
// are -175 and +175 degrees.
constexpr double AwUnitsPerDegree = (0xD2F5 - 0x8000) / 175.0;
// Zoom positions of #AXZ and #GZ: 0x555 wide to 0xFFF tele.
constexpr int AwZoomWide = 0x555;
constexpr int AwZoomTele = 0xFFF;

// Stricter than toInt(), which would also take a sign or spaces around the number. Empty text is
// not a number here.
bool isDigits(const QByteArray &text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.isEmpty();
}

bool parseHex(const QByteArray &text, int &value)
{
    bool ok = false;
    value = text.toInt(&ok, 16);
    return ok && !text.isEmpty();
}

QByteArray twoDigits(int v)
{
    return QByteArray::number(v).rightJustified(2, '0');
}

// The start of the answer to a command, which its error answers repeat.
QByteArray answerPrefix(const QByteArray &command)
{
    // The first matching entry wins, so "#PTS" has to stand before "#P", or a pan/tilt command
    // would be answered with "pS". A command outside the table is repeated without its first
    // character.
    static const struct { const char *command; const char *prefix; } table[] = {
        {"#PTS", "pTS"}, {"#APC", "aPC"}, {"#AXZ", "axz"}, {"#GZ", "gz"}, {"#D1", "d1"}, {"#D3", "d3"},
        {"#Z", "zS"}, {"#P", "pS"}, {"#T", "tS"}, {"#M", "s"}, {"#R", "s"}, {"#C", "c"}, {"#O", "p"},
    };
    for (const auto &entry : table) {
        if (command.startsWith(entry.command))
            return entry.prefix;
    }
    return command.mid(1);
}

// Pads on the left to `width` but never shortens: hex(0x2D, 4) gives "002D". Callers keep the
// value within the width.
QByteArray hex(int v, int width)
{
    return QByteArray::number(v, 16).toUpper().rightJustified(width, '0');
}

} // namespace

PanasonicSim::PanasonicSim(SimCamera *camera, QObject *parent)
    : SimFrontEnd(camera, parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &PanasonicSim::onNewConnection);
}

PanasonicSim::~PanasonicSim() = default;

bool PanasonicSim::listen(const QHostAddress &address, quint16 port)
{
    // Closing first lets listen() be called again to move to another address or port.
    m_server->close();
    if (!m_server->listen(address, port)) {
        m_error = m_server->errorString();
        return false;
    }
    m_address = address;
    // Asks the server for the port, because a request for port 0 is settled only now. cameBack()
    // then reopens this same port. After a failed listen() both fields keep their earlier values.
    m_port = m_server->serverPort();
    return true;
}

void PanasonicSim::resetState()
{
    // Switched off: the port refuses connections, open ones are cut.
    m_server->close();
    // Works on a copy of the keys with m_buffers already cleared: abort() emits disconnected at
    // once, and its handler removes from m_buffers, which must not happen while that hash is being
    // walked.
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket *socket : sockets) {
        socket->abort();
        socket->deleteLater();
    }
}

void PanasonicSim::cameBack()
{
    // Port 0 here means that listen() has not succeeded yet, so there is nothing to reopen.
    if (m_port != 0 && !m_server->isListening())
        m_server->listen(m_address, m_port);
}

void PanasonicSim::onNewConnection()
{
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        watchIdle(socket, true);
    }
}

void PanasonicSim::watchIdle(QTcpSocket *socket, bool idle)
{
    // The timer is a child of the socket and is found by its name, so it needs no field of its own
    // and goes away with the socket.
    auto *timer = socket->findChild<QTimer *>(QStringLiteral("idleClose"));
    if (!idle || m_idleCloseMs <= 0) {
        if (timer)
            timer->stop();
        return;
    }
    if (!timer) {
        timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("idleClose"));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] {
            // The connection may have been given up in the meantime without its timer being
            // stopped; it must not be counted as an idle close then.
            if (!m_buffers.contains(socket))
                return;
            ++m_idleClosed;
            trace("idle close", QByteArray());
            // Taken out before the disconnect, so that bytes still arriving are ignored by
            // onReadable().
            m_buffers.remove(socket);
            socket->disconnectFromHost();
        });
    }
    // start() on a running timer begins the full time anew.
    timer->start(m_idleCloseMs);
}

void PanasonicSim::onReadable(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it->append(socket->readAll());
    // The clock stands still from the first byte of a request until respond() starts it again, so
    // a slow or withheld answer does not count as idle time.
    watchIdle(socket, false);
    // One read may hold several pipelined requests, or only part of one. Each pass takes one
    // complete header; an incomplete rest stays in the buffer for the next readyRead.
    for (;;) {
        // Looked up anew in each pass, since handleRequest() can remove the entry and leave an
        // older reference dangling.
        QByteArray &buffer = m_buffers[socket];
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer.size() > MaxHeaderBytes)
                respond(socket, 431, QByteArray(), true);
            return;
        }
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4); // GET requests carry no body
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
        // HTTP/1.1 keeps the connection open by default, other versions close it. A Connection
        // header overrides either default.
        bool close = !request.value(2).startsWith("HTTP/1.1");
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed().toLower();
            if (line.startsWith("connection:"))
                close = line.contains("close");
        }
        if (request.size() != 3) {
            respond(socket, 400, QByteArray(), true);
            return;
        }
        handleRequest(socket, request[0], request[1], close);
        // Without this test the m_buffers[socket] of the next pass would create a new entry for a
        // connection that is already closed.
        if (!m_buffers.contains(socket))
            return;
    }
}

void PanasonicSim::handleRequest(QTcpSocket *socket, const QByteArray &method, const QByteArray &target, bool close)
{
    // Wrong methods and unknown targets are answered before any measuring, so they neither count
    // as requests nor shorten a gap.
    if (method != "GET") {
        respond(socket, 405, QByteArray(), close);
        return;
    }
    QByteArray command;
    if (!commandOf(target, &command)) {
        respond(socket, 404, QByteArray(), close);
        return;
    }

    // The gap is the camera's: from one request's arrival to the next.
    qint64 gapUs = -1;
    if (m_sinceLastRequest.isValid()) {
        gapUs = m_sinceLastRequest.nsecsElapsed() / 1000;
        if (m_shortestGapUs < 0 || gapUs < m_shortestGapUs)
            m_shortestGapUs = gapUs;
        if (gapUs < m_gapLimitUs)
            ++m_gapsBelowLimit;
    }
    // A gap of -1 marks the first request, which is never too soon. With a minimum of 130 ms, a
    // gap of 129999 us is refused and one of 130000 us is accepted.
    const bool tooSoon = m_minimumInterval > 0 && gapUs >= 0 && gapUs < qint64(m_minimumInterval) * 1000;
    m_sinceLastRequest.start();
    ++m_requestCount;

    if (!hear(command))
        return; // ignored: the request hangs until the client gives up
    // With m_resetEvery at 3, requests 3, 6 and 9 are cut. The count includes requests that hear()
    // ignored, and resetMeasurements() starts it over.
    if (m_resetEvery > 0 && m_requestCount % m_resetEvery == 0) {
        // The connection breaks under the request: not executed, not answered.
        ++m_resets;
        trace("reset", command);
        socket->abort();
        m_buffers.remove(socket);
        socket->deleteLater();
        return;
    }
    // Executed before the fate of the answer is drawn: when the answer is lost, the camera has
    // still moved, as with a real loss on the way back.
    QByteArray body = answerCommand(command, tooSoon);

    switch (faults().fateOfAnswer()) {
    case SimFaultInjector::Fate::Drop:
        trace("lost", body);
        // A silent or offline camera leaves the connection open, so the client runs into its own
        // timeout instead of seeing a break.
        if (!faults().plan().silent && !faults().plan().offline) {
            socket->abort(); // the connection breaks instead of an answer
            m_buffers.remove(socket);
            socket->deleteLater();
        }
        return;
    case SimFaultInjector::Fate::Garbage:
        body = faults().garbage();
        break;
    // An HTTP request has exactly one answer, so a duplicate is delivered once.
    case SimFaultInjector::Fate::Duplicate:
    case SimFaultInjector::Fate::Deliver:
        break;
    }
    const int delay = faults().plan().delayMs;
    if (delay <= 0) {
        respond(socket, 200, body, close);
        return;
    }
    // The socket may be deleted during the delay, which QPointer notices, or closed but not yet
    // deleted, which the m_buffers test notices.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, guarded, body, close] {
        if (guarded && m_buffers.contains(guarded.data()) && !isOffline())
            respond(guarded.data(), 200, body, close);
    });
}

bool PanasonicSim::commandOf(const QByteArray &target, QByteArray *command)
{
    // The "#" of a command has to arrive as %23, since a bare "#" would start the URL's fragment
    // and end the query. A target without cmd gives an empty command and still returns true.
    const QUrl url(QString::fromLatin1(target), QUrl::StrictMode);
    if (!url.isValid() || url.path() != QLatin1String("/cgi-bin/aw_ptz"))
        return false;
    *command = QUrlQuery(url).queryItemValue(QStringLiteral("cmd"), QUrl::FullyDecoded).toLatin1();
    return true;
}

QByteArray PanasonicSim::answerCommand(const QByteArray &command, bool tooSoon)
{
    // Busy is tested before lacks(), so a command the camera lacks is also answered ER2 during a
    // busy spell. The spell ends by itself once m_busyMs has passed.
    const bool busy = tooSoon || faults().refuseAsBusy()
        || (m_busyMs > 0 && m_busySince.isValid() && m_busySince.elapsed() < m_busyMs);
    QByteArray body;
    if (busy) {
        body = "ER2:" + answerPrefix(command); // busy: not executed
        ++m_busyAnswers;
    } else if (lacks(command)) {
        body = "ER1:" + answerPrefix(command);
        ++m_unsupportedAnswers;
    } else {
        body = execute(command);
        if (body.startsWith("ER1"))
            ++m_unsupportedAnswers;
    }
    // Converted last, because the ER1 test above looks for the capital form that execute()
    // returns.
    if (m_errorForm == ErrorForm::Published)
        body = inPublishedForm(body, command);
    return body;
}

QByteArray PanasonicSim::refusal(char reason, const QByteArray &command) const
{
    // Only builds the text: nothing is executed or counted.
    const QByteArray body = QByteArray("ER") + reason + ':' + answerPrefix(command);
    return m_errorForm == ErrorForm::Published ? inPublishedForm(body, command) : body;
}

void PanasonicSim::respond(QTcpSocket *socket, int status, const QByteArray &body, bool close)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed"
                                                                                             : "Bad Request";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: text/plain\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += body;
    if (status == 200)
        trace("->", body);
    socket->write(out);
    // Removing the entry drops pipelined requests still in the buffer and ends the loop in
    // onReadable(). disconnectFromHost() sends what was written before it closes, which abort()
    // would not.
    if (close) {
        m_buffers.remove(socket);
        socket->disconnectFromHost();
    } else {
        watchIdle(socket, true);
    }
    emit answerSent(body);
}

void PanasonicSim::resetMeasurements()
{
    // The next request counts as a first one, so the pause around the reset does not appear as a
    // gap.
    m_sinceLastRequest.invalidate();
    m_shortestGapUs = -1;
    m_gapsBelowLimit = 0;
    m_requestCount = 0;
    m_resets = 0;
    m_busyAnswers = 0;
    m_unsupportedAnswers = 0;
}

void PanasonicSim::beBusyFor(int ms)
{
    m_busyMs = ms;
    m_busySince.start();
}

// "ER3:pTS" becomes "eR3:PTS0050": the digit stays, the command as received
// (without "#") follows the colon.
QByteArray PanasonicSim::inPublishedForm(const QByteArray &answer, const QByteArray &command) const
{
    // Ordinary answers such as "pTS5050" pass through unchanged, so any answer can be handed in.
    // The size test keeps at(3) within the text.
    if (answer.size() < 4 || !answer.startsWith("ER") || answer.at(3) != ':')
        return answer;
    return "eR" + answer.mid(2, 1) + ':' + (command.startsWith('#') ? command.mid(1) : command);
}

bool PanasonicSim::lacks(const QByteArray &command) const
{
    const QByteArray c = command.startsWith('#') ? command.mid(1) : command;
    for (const QByteArray &name : m_lacking) {
        // A name matches when the command ends there or a digit follows: "P" covers "#P50" but not
        // "#PTS5050".
        if (!name.isEmpty() && c.startsWith(name)
            && (c.size() == name.size() || (c.at(name.size()) >= '0' && c.at(name.size()) <= '9')))
            return true;
    }
    return false;
}

// The first branch that fits returns the answer, and refusals have the capital "ER" form with the
// answer's prefix. Queries such as "#APC", "#GZ", "#Z" and "#O" carry no value and change nothing.
QByteArray PanasonicSim::execute(const QByteArray &command)
{
    SimCamera &cam = *camera();
    const SimCameraConfig &cfg = cam.config();
    if (!command.startsWith('#'))
        return "ER1:" + command;
    const QByteArray c = command.mid(1);

    // Maps 01..99 to -1..1 with 50 as stop: 99 gives 49/49 = 1, 74 gives 24/49 or about 0.49, and
    // 01 gives -1.
    auto speedRate = [](int value) { return (value - 50) / 49.0; };
    auto fullPanTiltRate = [&] { return cam.panTiltRate(cfg.maxSpeed); };

    if (c.startsWith("PTS")) {
        const QByteArray digits = c.mid(3);
        if (digits.size() != 4 || !isDigits(digits))
            return "ER3:pTS";
        const int pan = digits.left(2).toInt(), tilt = digits.mid(2).toInt();
        if (pan < 1 || tilt < 1)
            return "ER3:pTS";
        // Checked after the digits, so a malformed command gets ER3 even with the power off.
        if (!cam.power)
            return "ER2:pTS";
        cam.drive(SimCamera::Pan, speedRate(pan) * fullPanTiltRate());
        cam.drive(SimCamera::Tilt, speedRate(tilt) * fullPanTiltRate());
        return "pTS" + digits;
    }
    if (c.startsWith("APC")) {
        const QByteArray digits = c.mid(3);
        auto awOf = [&](SimCamera::Axis axis) {
            // 90 degrees gives 32768 + 90 * 121.354, rounded to 43690, sent as "AAAA". The bounds
            // keep the result within four hex digits.
            const double degrees = cam.position(axis) / cfg.unitsPerDegree;
            return qBound(0, int(std::lround(0x8000 + degrees * AwUnitsPerDegree)), 0xFFFF);
        };
        if (digits.isEmpty())
            return "aPC" + hex(awOf(SimCamera::Pan), 4) + hex(awOf(SimCamera::Tilt), 4);
        int pan = 0, tilt = 0;
        if (digits.size() != 8 || !parseHex(digits.left(4), pan) || !parseHex(digits.mid(4), tilt))
            return "ER3:aPC";
        auto unitsOf = [&](int aw) { return (aw - 0x8000) / AwUnitsPerDegree * cfg.unitsPerDegree; };
        cam.movePanTilt(unitsOf(pan), unitsOf(tilt), 0, 0);
        return "aPC" + digits.toUpper();
    }
    if (c.startsWith("P") && c.size() == 3 && isDigits(c.mid(1))) {
        // "00" is driven like "01", where "#PTS" refuses it; the answer repeats the digits as
        // sent.
        cam.drive(SimCamera::Pan, speedRate(qMax(1, c.mid(1).toInt())) * fullPanTiltRate());
        return "pS" + c.mid(1);
    }
    if (c.startsWith("T") && c.size() == 3 && isDigits(c.mid(1))) {
        cam.drive(SimCamera::Tilt, speedRate(qMax(1, c.mid(1).toInt())) * fullPanTiltRate());
        return "tS" + c.mid(1);
    }
    // Undoes speedRate() for the last zoom speed set: "#Z75" stored 25/49, which times 49 plus 50
    // gives "zS75" again. Before any zoom command it reports 50.
    if (c == "Z")
        return "zS" + twoDigits(int(std::lround(m_zoomFraction * 49)) + 50);
    if (c.startsWith("Z")) {
        const QByteArray digits = c.mid(1);
        if (digits.size() != 2 || !isDigits(digits) || digits.toInt() < 1)
            return "ER3:zS";
        m_zoomFraction = speedRate(digits.toInt());
        // zoomRate() is given the size of the speed only; the direction is put on its result.
        cam.drive(SimCamera::Zoom, m_zoomFraction >= 0 ? cam.zoomRate(m_zoomFraction) : -cam.zoomRate(-m_zoomFraction));
        return "zS" + digits;
    }
    if (c.startsWith("AXZ")) {
        int value = 0;
        if (c.size() != 6 || !parseHex(c.mid(3), value) || value < AwZoomWide || value > AwZoomTele)
            return "ER3:axz";
        // 0xAAA is 2730, so (2730 - 1365) / 2730 = 0.5, the middle of the camera's zoom range.
        const double fraction = double(value - AwZoomWide) / (AwZoomTele - AwZoomWide);
        cam.moveZoom(cfg.zoomMin + fraction * (cfg.zoomMax - cfg.zoomMin), 0);
        return "axz" + c.mid(3).toUpper();
    }
    if (c == "GZ") {
        // Keeps the division below defined when the configured zoom range is empty.
        const double range = qMax(1.0, cfg.zoomMax - cfg.zoomMin);
        const double fraction = (cam.position(SimCamera::Zoom) - cfg.zoomMin) / range;
        return "gz" + hex(AwZoomWide + int(std::lround(fraction * (AwZoomTele - AwZoomWide))), 3);
    }
    if ((c.startsWith("M") || c.startsWith("R") || c.startsWith("C")) && c.size() == 3) {
        const QByteArray digits = c.mid(1);
        // Saving and recalling share the answer "s"; only clearing answers "c".
        const char answer = c[0] == 'C' ? 'c' : 's';
        if (!isDigits(digits))
            return QByteArray("ER3:") + answer;
        const int slot = digits.toInt();
        if (c[0] == 'M')
            cam.savePreset(slot);
        else if (c[0] == 'R')
            cam.recallPreset(slot);
        else
            cam.clearPreset(slot);
        return answer + digits;
    }
    if (c.startsWith("D1") && c.size() == 3 && (c[2] == '0' || c[2] == '1')) {
        cam.autoFocus = c[2] == '1';
        return "d1" + c.mid(2);
    }
    // Acknowledged without changing any state.
    if (c.startsWith("D3") && c.size() == 3 && (c[2] == '0' || c[2] == '1'))
        return "d3" + c.mid(2);
    if (c == "O")
        return cam.power ? "p1" : "p0";
    if (c == "O1" || c == "O0") {
        cam.power = c == "O1";
        // Switching off also halts the axes, so no movement is left running when the power
        // returns.
        if (!cam.power)
            cam.stopAll();
        return "p" + c.mid(1);
    }
    return "ER1:" + c;
}
