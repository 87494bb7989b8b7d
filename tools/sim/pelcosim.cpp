/*
 * Plays a receiver for seven-byte Pelco frames and carries them out on a SimCamera. handleBytes()
 * gets frames from the incoming bytes through pelcoSimFrame(), passes over those for other
 * addresses and gives the rest to handleFrame(), which checks the data and sends them on as motion
 * or as an extended command. Position queries are answered through sendResponse(). The zoom speed
 * set by an extended command stays in m_zoomFraction and applies to later motion frames.
 */
#include "pelcosim.h"

#include "simcamera.h"

#include <cmath>

namespace {
// Layout: 0xFF, address, command 1, command 2, data 1, data 2, checksum.
constexpr int FrameSize = 7;
constexpr quint8 TurboSpeed = 0xFF;

// Positions below zero wrap into 16 bits: -100 becomes 0xFF9C.
int toWire(double position)
{
    return int(std::lround(position)) & 0xFFFF;
}
} // namespace

// Adds bytes 1 to 5 modulo 256, leaving out the leading 0xFF. Address 1 with command 00 07 and
// data 00 05 gives 0x0D. The frame must hold at least six bytes.
quint8 pelcoSimChecksum(const char *frame)
{
    int sum = 0;
    for (int i = 1; i <= 5; ++i)
        sum += quint8(frame[i]);
    return quint8(sum & 0xFF);
}

// Takes the complete frames out of `buffer` and leaves only a possible unfinished one at its end,
// so a stream can call it again after appending more bytes.
QByteArrayList pelcoSimFrame(QByteArray &buffer)
{
    QByteArrayList frames;
    int i = 0;
    while (i < buffer.size()) {
        if (quint8(buffer[i]) != 0xFF) {
            ++i;
            continue;
        }
        if (buffer.size() - i < FrameSize)
            break; // the start of a frame: keep it
        const char *frame = buffer.constData() + i;
        if (pelcoSimChecksum(frame) == quint8(frame[6])) {
            // A deep copy, because the bytes it is taken from are removed from the buffer below.
            frames.append(QByteArray(frame, FrameSize));
            i += FrameSize;
        } else {
            // Moves on by one byte, not by a whole frame: the 0xFF may have been a data byte, with
            // the true start among the next six.
            ++i;
        }
    }
    buffer.remove(0, i);
    return frames;
}

PelcoSim::PelcoSim(SimCamera *camera, QObject *parent) : SimFrontEnd(camera, parent) {}

void PelcoSim::handleBytes(const QByteArray &bytes, SimLink *link, const SimPeer &from)
{
    QByteArrayList frames;
    if (link->isStream()) {
        // Each stream has its own buffer, so halves of frames from different links do not mix.
        QByteArray &buffer = m_streams[link];
        buffer.append(bytes);
        frames = pelcoSimFrame(buffer);
    } else {
        // A datagram stands alone: what is left over after its frames is dropped and not joined to
        // the next one.
        QByteArray datagram = bytes;
        frames = pelcoSimFrame(datagram);
    }
    for (const QByteArray &frame : qAsConst(frames)) {
        if (quint8(frame[1]) != m_address)
            continue; // for another receiver on the line
        if (hear(frame))
            handleFrame(frame, link, from);
    }
}

void PelcoSim::handleFrame(const QByteArray &frame, SimLink *link, const SimPeer &from)
{
    const quint8 command1 = quint8(frame[2]);
    const quint8 command2 = quint8(frame[3]);
    const quint8 data1 = quint8(frame[4]);
    const quint8 data2 = quint8(frame[5]);
    // Checked before anything is carried out, so a refused frame changes nothing in the camera.
    if (!isValidData(command1, command2, data1, data2)) {
        ++m_refused;
        m_lastRefused = frame;
        trace("refused", frame);
        return;
    }
    // Bit 0 of command 2 marks an extended command; command 1 then holds the
    // high byte of the code.
    if (command2 & 0x01)
        handleExtended((command1 << 8) | command2, (data1 << 8) | data2, link, from);
    else
        handleMotion(command1, command2, data1, data2);
}

bool PelcoSim::isValidData(quint8 command1, quint8 command2, quint8 data1, quint8 data2) const
{
    if (!(command2 & 0x01)) {
        // Pan alone has the turbo value 0xFF. Both speeds are checked even when the frame moves
        // neither axis.
        const bool panSpeedValid = data1 <= 0x3F || data1 == 0xFF;
        return panSpeedValid && data2 <= 0x3F;
    }
    switch ((command1 << 8) | command2) {
    case 0x0003:
    case 0x0005:
    case 0x0007:
        return data1 == 0;
    case 0x002B:
        return data1 == 0 && data2 <= 2;
    case 0x002D:
        return data1 == 0 && (data2 == 1 || data2 == 2);
    // Unknown codes count as valid, so they are ignored later and not recorded as refused.
    default:
        return true;
    }
}

void PelcoSim::handleMotion(quint8 command1, quint8 command2, quint8 panSpeed, quint8 tiltSpeed)
{
    SimCamera &cam = *camera();
    const SimCameraConfig &cfg = cam.config();

    // Camera on/off and auto scan are one-shot switches selected with the sense bit.
    if (command1 & 0x08)
        cam.power = (command1 & 0x80) != 0;
    // Tested after the switch above, so a frame that turns the camera on can also move it.
    if (!cam.power)
        return;

    // Speed 0 with a direction bit set still moves, at the rate of speed 1.
    auto rateFor = [&](quint8 speed) {
        if (speed == TurboSpeed)
            return cam.panTiltRate(cfg.maxSpeed) * 1.5;
        return cam.panTiltRate(qMax(1, int(speed)));
    };
    double pan = 0;
    // Opposite directions set together cancel out, and the axis stays at 0. Tilt and zoom follow
    // the same rule.
    if ((command2 & 0x02) && !(command2 & 0x04))
        pan = rateFor(panSpeed);
    else if ((command2 & 0x04) && !(command2 & 0x02))
        pan = -rateFor(panSpeed);
    double tilt = 0;
    if ((command2 & 0x08) && !(command2 & 0x10))
        tilt = rateFor(qMin(tiltSpeed, quint8(0x3F)));
    else if ((command2 & 0x10) && !(command2 & 0x08))
        tilt = -rateFor(qMin(tiltSpeed, quint8(0x3F)));
    double zoom = 0;
    if ((command2 & 0x20) && !(command2 & 0x40))
        zoom = cam.zoomRate(m_zoomFraction);
    else if ((command2 & 0x40) && !(command2 & 0x20))
        zoom = -cam.zoomRate(m_zoomFraction);

    // A frame states the whole motion: an axis it leaves out stops, a preset
    // recall under way included (a stop frame stops everything). Every axis
    // is driven, even at the rate it has: a recall running at the same rate
    // is still taken over by the drive.
    cam.drive(SimCamera::Pan, pan);
    cam.drive(SimCamera::Tilt, tilt);
    cam.drive(SimCamera::Zoom, zoom);
}

void PelcoSim::handleExtended(int code, int data, SimLink *link, const SimPeer &from)
{
    SimCamera &cam = *camera();
    const SimCameraConfig &cfg = cam.config();
    const int low = data & 0xFF;
    switch (code) {
    case 0x0003: cam.savePreset(data); break;
    case 0x0005: cam.clearPreset(data); break;
    case 0x0007: cam.recallPreset(data); break;
    // 0 gives 0.25 and 3 gives 1.0; higher values count as 3.
    case 0x0025: m_zoomFraction = (qMin(low, 3) + 1) / 4.0; break; // zoom speed 0-3
    case 0x002B: // auto focus: 0 auto, 1 on, 2 off
        if (low <= 1)
            cam.autoFocus = true;
        else if (low == 2)
            cam.autoFocus = false;
        break;
    case 0x002D: m_autoIris = low == 1; break;
    // The other axis gets its present position as its target, since movePanTilt() takes both.
    case 0x004B: cam.movePanTilt(data, cam.position(SimCamera::Tilt), 0, 0); break;
    case 0x004D: cam.movePanTilt(cam.position(SimCamera::Pan), data, 0, 0); break;
    // Spreads 0..65535 over the zoom range: 0 is zoomMin, 65535 is zoomMax.
    case 0x004F: cam.moveZoom(cfg.zoomMin + (cfg.zoomMax - cfg.zoomMin) * data / 65535.0, 0); break;
    case 0x0051: sendResponse(0x59, toWire(cam.position(SimCamera::Pan)), link, from); break;
    case 0x0053: sendResponse(0x5B, toWire(cam.position(SimCamera::Tilt)), link, from); break;
    case 0x0055: sendResponse(0x5D, toWire(cam.position(SimCamera::Zoom)), link, from); break;
    default: break; // unknown extended commands are ignored, as receivers do
    }
}

void PelcoSim::sendResponse(int code, int value, SimLink *link, const SimPeer &from)
{
    QByteArray frame(FrameSize, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(m_address);
    frame[2] = 0;
    frame[3] = char(code);
    frame[4] = char((value >> 8) & 0xFF);
    frame[5] = char(value & 0xFF);
    // Filled in last, as it sums the bytes set above. Address 1, code 0x59 and value 9000 (0x2328)
    // give FF 01 00 59 23 28 A5.
    frame[6] = char(pelcoSimChecksum(frame.constData()));
    answer(link, from, frame);
}
