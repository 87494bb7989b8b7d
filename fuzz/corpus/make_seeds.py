#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/<seed>).

The seeds are the protocols' published examples and the answers the virtual
camera (tools/sim) sends, in each target's input layout. Run it again after
changing a layout; the files are small and kept in the tree."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
h = bytes.fromhex


def write(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data)


def pelco(address, c1, c2, d1, d2):
    body = bytes([address, c1, c2, d1, d2])
    return b"\xff" + body + bytes([sum(body) & 0xFF])


def d1(camera, pan, tilt, zoom, focus):
    def s24(v):
        return struct.pack(">i", int(v))[1:]
    msg = b"\xd1" + bytes([camera]) + s24(pan * 32768) + s24(tilt * 32768) + s24(0) \
        + s24(0) + s24(0) + s24(0) + s24(zoom) + s24(focus) + b"\x00\x00"
    return msg + bytes([(0x40 - sum(msg)) & 0xFF])


# VISCA answers as the virtual camera sends them, and a controller's commands.
visca_answers = [
    h("9041ff"), h("9051ff"), h("9042ff"), h("9052ff"),
    h("906002ff"), h("906003ff"), h("906104ff"), h("906105ff"), h("906141ff"),
    h("9050000100020003000400050006ff"),  # pan-tilt position
    h("905001020304ff"),                  # zoom position
    h("905000010513010002ff"),            # version
    h("905002ff"),                        # auto focus on
]
visca_commands = [h("8101060118140303ff"), h("81010402ff"), h("8101043802ff"), h("81090612ff")]
garbage = [h("974b56"), h("00"), h("90ff"), h("ffff"), h("1234")]

# fuzz_framing: byte 0 the protocol (0 VISCA, 1 Pelco-D, 2 Panasonic), byte 1
# how the stream is cut into reads.
write("framing", "visca-answers", b"\x00\x07" + b"".join(visca_answers))
write("framing", "visca-garbage-glued", b"\x00\x01" + h("974b569041ff") + h("009041ff90") + h("51ff"))
write("framing", "visca-mixed", b"\x00\x33" + b"".join(
    g + a for g, a in zip(garbage * 3, visca_answers + visca_commands)))
write("framing", "visca-overlong", b"\x00\x02" + h("81") + bytes(20) + h("ff9041ff"))
pelco_frames = [pelco(1, 0, 0x04, 0x20, 0), pelco(1, 0, 0, 0, 0), pelco(1, 0, 0x07, 0, 5),
                pelco(1, 0, 0x59, 0x12, 0x34), pelco(1, 0, 0x5B, 0x23, 0x28), pelco(2, 0, 0x5D, 0x10, 0x00)]
write("framing", "pelco-frames", b"\x01\x05" + b"".join(pelco_frames))
write("framing", "pelco-noise", b"\x01\x11" + h("ff0102") + pelco_frames[3] + h("ffff") + pelco_frames[4][:5])
write("framing", "panasonic", b"\x02\x03" + b"pTS5050eR1:Z")

# fuzz_visca: a byte stream of answers; second bytes A0-A8 are events.
write("visca", "answers", b"".join(visca_answers))
write("visca", "with-events", h("90a6ff") + h("9041ff") + h("90a60aff") + h("9051ff")
      + h("90a0000000000000e03fff") + h("9041ff") + h("90a7ff") + h("906002ff"))
write("visca", "garbage-glued", h("974b569041ff") + h("9051ff"))

# fuzz_freed: D1 messages and VISCA answers, cut at FE into datagrams.
write("freed", "d1", d1(1, 12.5, -3.25, 2048, 1000))
write("freed", "d1-and-answers", d1(1, 0, 0, 0, 0) + b"\xfe" + h("9041ff") + b"\xfe" + h("9051ff")
      + b"\xfe" + d1(1, -170, 90, 16777215, 0))

# fuzz_pelco: byte 0 the camera address, byte 1 the chunk size.
write("pelco", "frames", b"\x01\x06" + b"".join(pelco_frames))
write("pelco", "noise", b"\x02\x02" + h("ff02") + pelco(2, 0, 0x59, 0, 0) + h("00ff"))

# fuzz_panasonic: replies, one per line.
write("panasonic", "replies", b"pTS5050\ngz555\naPC80008000\nd11\ns01\nR01\n")
write("panasonic", "errors", b"eR1:Z\neR2:#PTS5050\neR3:#R00\nER1:Z\n")

# fuzz_udp: three filter bytes, then steps: op (low 3 bits the kind, bits 3-4
# the transport), then its bytes. Datagram: op 0-3, sender, length, bytes.
def datagram(transport, sender, payload):
    return bytes([transport << 3, sender, len(payload)]) + payload


header_ack = h("0111000300000007") + h("9041ff")
write("udp", "header-answers", bytes([0, 1, 5]) + datagram(0, 0, header_ack)
      + datagram(0, 1, h("0111000300000008") + h("9051ff")) + bytes([4, 9]) + h("8101060118140303ff"))
write("udp", "plain-answers", bytes([0, 0, 1]) + datagram(0, 0, h("9041ff")) + datagram(0, 0, h("9051ff"))
      + datagram(1, 2, h("9041ff")) + bytes([0x0C, 6]) + h("81010402ff"))
write("udp", "freed", bytes([0, 1, 3]) + datagram(0, 0, d1(1, 10, 5, 100, 200)) + datagram(0, 0, header_ack))
write("udp", "strangers", bytes([0, 1, 2]) + datagram(0, 5, h("9041ff")) + datagram(0, 3, h("9041ff"))
      + datagram(0, 0x81, b"\x01\x02" + h("9041ff")) + datagram(0, 6, b"") + bytes([5, 3])
      + datagram(0, 5, h("9041ff")) + bytes([7, 4]))
write("udp", "stray-then-header", bytes([0, 0, 0]) + datagram(0, 0, header_ack) + datagram(0, 0, b"")
      + datagram(0, 0, h("00")) + datagram(0, 0, header_ack) + bytes([6, 0x10]))

# fuzz_http: byte 0 bit 7 a well-formed frame (status, body), bits 0-6 the
# kilobytes of padding; else the raw answer.
def framed(status, body, padding_kb=0):
    return bytes([0x80 | padding_kb]) + struct.pack(">H", status - 100) + body


write("http", "ok", framed(200, b"pTS5050"))
write("http", "empty", framed(200, b""))
write("http", "not-found", framed(404, b"<html>nothing</html>"))
write("http", "over-the-cap", framed(200, b"p", 65))
write("http", "raw-ok", b"\x00HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\neR1:Z")
write("http", "raw-chunked", b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npTS5\r\n3\r\n050\r\n0\r\n\r\n")
write("http", "raw-redirect", b"\x00HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n")
write("http", "raw-close-early", b"\x00HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npTS")
write("http", "raw-no-length", b"\x00HTTP/1.0 200 OK\r\n\r\ngz555")

# fuzz_ndi: byte 0 odd: raw requested bytes; then NUL-separated pieces, the
# first the requested name.
write("ndi", "exact", b"\x00CAM A\x00CAM B\x00CAM A\x00")
write("ndi", "case", b"\x00cam a\x00CAM A\x00\x01\x00cam a")
write("ndi", "utf8", b"\x00Kamera S\xc3\xbcd\x00Kamera S\xfcd\x00Kamera S\xc3\xbcd")
write("ndi", "replacement", b"\x01CAM \xef\xbf\xbd\x00CAM \xff\x00CAM \xef\xbf\xbd")
write("ndi", "studio", b"\x00STUDIO (Cam 2)\x00STUDIO (Cam 1)\x00STUDIO (Cam 2)\x00STUDIO (Cam 3)")

# fuzz_pelcocontroller: a script of events, an op byte (mod 26) and its bytes.
# Velocity index: 0 zero, 1/2 +-0.1, 3/4 +-0.5, 5/6 +-1, 7/8 +-0.001, 9 1e-300,
# 10 2, 11 -7, 12 NaN, 13 infinity. Preset byte: 0-127 the slot, bit 7 one of
# 255, 256, -1, 511, 65539, 300, INT_MAX, INT_MIN. The element starts on a
# serial line, busy once a frame is written until DRAIN.
def vel(axis, index):
    return bytes([axis, index])
STOP, AF, DELIVER, LOSE, DRAIN, BUSY, RECONNECT, REFUSE, REPLACE, PROTOCOL, DESTROY = (
    b"\x03", b"\x08", b"\x0a", b"\x0d", b"\x11", b"\x12", b"\x14", b"\x15", b"\x16", b"\x18", b"\x19")
def recall(slot): return bytes([5, slot])
def save(slot): return bytes([6, slot])
def clear(slot): return bytes([7, slot])
def camera_id(index): return bytes([9, index])  # 0, 1, 2, 5, 255, 256, -1, 1000, INT_MIN, ...
def stray(data): return bytes([14, len(data)]) + data
def answer(how=1): return bytes([15, how])
def to_controller(data): return bytes([16, len(data)]) + data
def error(closes): return bytes([19, closes])
def target(value, axis): return bytes([4, value, axis])
def clock(ms): return bytes([23, ms // 20])
def drain_all(n=12): return (DRAIN + DELIVER) * n


write("pelcocontroller", "drive_then_stop", drain_all() + vel(0, 3) + DRAIN + DELIVER + vel(1, 4) + DRAIN
      + DELIVER + clock(500) + STOP + drain_all(3) + clock(1200) + drain_all(14))
write("pelcocontroller", "presets_on_a_busy_line", clear(5) + save(5) + recall(1) + drain_all(10)
      + vel(2, 5) + recall(2) + DRAIN + drain_all(4) + save(0x80) + clear(0x81) + recall(0x82))
write("pelcocontroller", "preset_queue_full", BUSY + b"".join(save(i) for i in range(1, 18)) + drain_all(20))
write("pelcocontroller", "camera_ids", drain_all() + vel(0, 5) + camera_id(3) + drain_all(3) + camera_id(5)
      + camera_id(6) + camera_id(4) + drain_all(4) + STOP + camera_id(0) + drain_all(4) + camera_id(1))
write("pelcocontroller", "last_stop", drain_all() + vel(0, 5) + vel(2, 6) + DRAIN + DELIVER + PROTOCOL
      + drain_all() + vel(1, 3) + DESTROY + drain_all() + vel(0, 4) + STOP + target(10, 0) + PROTOCOL)
write("pelcocontroller", "line_trouble", vel(0, 3) + error(1) + vel(0, 4) + RECONNECT + drain_all(4) + REFUSE
      + vel(1, 3) + REFUSE + LOSE + REPLACE + vel(2, 5) + drain_all(4) + REPLACE + BUSY + STOP + drain_all(6)
      + error(0) + clock(1500) + drain_all(14))
write("pelcocontroller", "answers_and_noise", drain_all() + clock(1200) + drain_all(4) + answer() + answer(2)
      + answer(0) + to_controller(h("ff010059123482ff01")) + stray(h("ff0100")) + vel(0, 1) + DELIVER
      + stray(h("1234ff")) + DELIVER + clock(2000) + drain_all(6) + answer() + answer())
write("pelcocontroller", "odd_velocities", drain_all() + vel(0, 12) + DRAIN + DELIVER + vel(1, 13) + vel(2, 9)
      + DRAIN + DELIVER + vel(0, 7) + vel(1, 8) + vel(2, 11) + drain_all(3) + vel(0, 10) + AF + AF
      + drain_all(3) + vel(0, 0) + vel(1, 0) + vel(2, 12) + clock(1500) + drain_all(14))
write("pelcocontroller", "new_line_while_moving", REPLACE + drain_all(3) + vel(0, 5) + vel(2, 6) + vel(1, 4)
      + drain_all(2) + PROTOCOL + drain_all(4) + RECONNECT + drain_all(4) + REPLACE + drain_all(4) + camera_id(3)
      + drain_all(4))
write("pelcocontroller", "recall_then_drive_on_a_busy_line", drain_all(12) + BUSY + recall(3) + save(4) + vel(0, 3)
      + drain_all(3) + BUSY + recall(5) + STOP + drain_all(3))


# fuzz_freedcontroller: byte 0 the forms the camera takes (0 both, 1 header
# only, 2 plain only), then one event per byte with its arguments (see step()
# in the target): 0-2 velocity of pan, tilt, zoom (index into the table),
# 3 stop all, 4 pan-tilt target, 5 zoom target, 6 recall, 7 save, 10 camera
# ID, 11 to the camera, 14 lost to the camera, 15 to the controller, 18 answer
# 0-2 times, 19 stale answer, 20 random datagram, 21 error (odd) or reconnect,
# 22 connection replaced, 23 clock (x 20 ms), 24 D1 (variant: bit 3 the
# camera's position, else 12 bytes of fields; low 3 bits 3 and 7 a wrong
# checksum, 4 truncated, 5 too long, 6 behind a header), 26 D1 of the camera's
# position, 27 the element goes away (odd: stopped in the same pass first).
def fc_d1(variant, pan=0, tilt=0, zoom=0, focus=0, extra=b""):
    def u24(v):
        return struct.pack(">I", v & 0xFFFFFF)[1:]
    return bytes([24, variant]) + u24(pan) + u24(tilt) + u24(zoom) + u24(focus) + extra


greeting = bytes([11] * 5 + [15] * 5)
exchange = bytes([11, 15, 15, 11, 15, 15])
write("freedcontroller", "header-drive-stop", bytes([1]) + greeting + bytes([0, 3]) + exchange
      + bytes([26, 3]) + exchange + bytes([23, 10, 26]))
write("freedcontroller", "plain-drive-stop", bytes([2]) + greeting + bytes([1, 5]) + exchange
      + bytes([26, 1, 0]) + exchange + bytes([23, 10, 26]))
write("freedcontroller", "d1-fields", bytes([0]) + greeting
      + fc_d1(0, 0x0A8000, 0xFFC000, 0x001000, 0x000200)
      + fc_d1(0, 0x7FFFFF, 0x800000, 0xFFFFFF, 0x800000)
      + fc_d1(3, 0x100000, 0x000000, 0x000100, 0x000100, bytes([1, 0x10]))
      + fc_d1(7, 0x200000, 0x010000, 0x000100, 0x000100)
      + fc_d1(4, 0x0A8000, 0, 0, 0, bytes([28]))
      + fc_d1(5, 0x0A8000, 0, 0, 0, bytes([0xFF])))
write("freedcontroller", "d1-header-form", bytes([1]) + greeting + bytes([0, 3]) + exchange
      + bytes([24, 0x08, 24, 0x0B, 5, 0x33, 24, 0x0E, 1, 24, 0x0E, 0, 7, 24, 0x0C, 20])
      + fc_d1(0, 0x000000, 0x000000, 0xFFFFFF, 0xFFFFFF) + bytes([3]) + exchange)
write("freedcontroller", "d1-plain-form", bytes([2]) + greeting + bytes([2, 3]) + exchange
      + bytes([24, 0x08, 24, 0x0B, 5, 0x33, 24, 0x0E, 1, 24, 0x0C, 20])
      + fc_d1(0, 0x800000, 0x7FFFFF, 0x800000, 0xFFFFFF) + bytes([20, 5, 0x90, 0x41, 0xFF, 0xD1, 0x00]))
write("freedcontroller", "goes-away-driving", bytes([0]) + greeting + bytes([0, 5, 2, 3]) + exchange + bytes([27, 0]))
write("freedcontroller", "goes-away-after-stop", bytes([2]) + greeting + bytes([0, 5]) + exchange
      + bytes([0, 0, 27, 0]))
write("freedcontroller", "stopped-and-gone-at-once", bytes([1]) + greeting + bytes([0, 3]) + exchange
      + bytes([23, 3, 27, 1]))
write("freedcontroller", "stop-lost-then-back", bytes([1]) + greeting + bytes([0, 3]) + exchange
      + bytes([0, 0, 14, 23, 20, 14, 23, 20, 14, 23, 20, 14, 23, 60, 26, 11, 15, 23, 60, 11, 15, 15]))
write("freedcontroller", "stop-in-flight-transport-fails", bytes([1]) + greeting + bytes([0, 3]) + exchange * 2
      + bytes([0, 0, 14, 23, 15, 14, 21, 1]))
write("freedcontroller", "zoom-target-after-stop-then-gone", bytes([2]) + greeting + bytes([0, 3]) + exchange
      + bytes([0, 0, 5, 0x10, 0x00, 27, 0]))
write("freedcontroller", "target-recall-preset", bytes([0]) + greeting + bytes([4, 0x20, 0, 0x20, 0, 5, 0x10, 0])
      + exchange + bytes([6, 3, 7, 4, 6, 200]) + exchange + bytes([23, 100]) + exchange)
write("freedcontroller", "stray-plain-answer-after-header", bytes([1]) + greeting + bytes([0, 3]) + exchange
      + bytes([20, 3, 0x90, 0x41, 0xFF]) + bytes([3]) + exchange + bytes([23, 10]))
# Found by the target: a header-only camera's answers to a drive, stops and a
# stray plain acknowledge; each reply belongs to the message its number names.
write("freedcontroller", "replies-named-by-number", h("010b0b010000760f03000f0f0b0f0f140390" "41ff030b0f0f0b0f0f170a"))
write("freedcontroller", "errors-reconnects", bytes([1]) + greeting + bytes([0, 3, 21, 1, 23, 60]) + greeting
      + bytes([21, 0, 22, 10, 3, 10, 9]) + greeting + bytes([8, 9, 3, 19, 2, 18, 2, 20, 3, 0x01, 0x20, 0x00]))


# fuzz_panasoniccontroller: a script of events, one op byte (its value modulo
# 32) and the op's own bytes. 0-2 pan, tilt, zoom velocity (index into the
# target's table: 0 stop, 3 0.5, 5 full, 7 tiny, 13 NaN), 3 stop all,
# 4 pan-tilt target, 5 zoom target, 6 recall and 7 save (slot + 14), 8 auto
# focus toggle, 9 tally, 10 focus, 11-14 the camera answers the request in
# flight, 15 it arrives only, 16 busy, 17 unsupported, 18 out of range,
# 19 garbage body, 20 a wrong answer, 21 request lost, 22 answer lost,
# 23 reconnect, 24 address change, 25 transport replaced, 26-28 clock
# (byte x 20 ms), 29 clock (byte ms), 30 element destroyed (byte < 48),
# 31 error form.
def pana(*ops):
    return bytes(b for op in ops for b in (op if isinstance(op, (bytes, list, tuple)) else [op]))


ANSWER, TICK = [11], [29, 140]
settled = pana(ANSWER, TICK, ANSWER, TICK, ANSWER, TICK)
write("panasoniccontroller", "drive_and_stop", settled + pana(
    [0, 3], TICK, ANSWER, [1, 6], TICK, ANSWER, [3], TICK, ANSWER, TICK, ANSWER, [26, 50]))
write("panasoniccontroller", "drive_then_destroyed", settled + pana([0, 5], TICK, ANSWER, [2, 4], [30, 0]))
write("panasoniccontroller", "stop_pending_then_destroyed", settled + pana(
    [0, 3], TICK, ANSWER, [0, 0], [5, 40], [30, 0]))
write("panasoniccontroller", "busy_then_unsupported", settled + pana(
    [2, 5], TICK, [16], TICK, ANSWER, [8], TICK, [17], [26, 60], [0, 3], TICK, [17], [26, 60]))
write("panasoniccontroller", "out_of_range_prefix_form", settled + pana(
    [31, 1], [0, 4], TICK, [18], TICK, [2, 3], TICK, [18], [26, 100]))
write("panasoniccontroller", "late_arrival_then_paced", settled + pana(
    [0, 3], [2, 3], [29, 100], ANSWER, [29, 40], ANSWER, TICK, ANSWER))
write("panasoniccontroller", "lost_and_timed_out", settled + pana(
    [0, 3], TICK, [21], TICK, [22], TICK, [15], [26, 100], ANSWER, [0, 0], TICK, [21], [26, 250]))
write("panasoniccontroller", "presets", settled + pana(
    [7, 19], TICK, ANSWER, [6, 19], TICK, [16], TICK, ANSWER, [6, 127], [7, 0], TICK, ANSWER, [26, 200]))
write("panasoniccontroller", "reconnect_replace_garbage", settled + pana(
    [0, 5], TICK, [23], TICK, ANSWER, [24, 7], TICK, [19, 4, 0x65, 0x52, 0x32, 0x3a], TICK, [25], TICK,
    ANSWER, [20, 0], TICK, ANSWER, [26, 80]))
write("panasoniccontroller", "drive_recall_drive", settled + pana(
    [0, 3], [6, 19], [1, 4], TICK, ANSWER, TICK, ANSWER, TICK, ANSWER, [26, 150]))
write("panasoniccontroller", "owed_stop_then_target_destroyed", settled + pana(
    [0, 5], TICK, ANSWER, [0, 0], TICK, [21], TICK, [21], TICK, [21], TICK, [21], TICK, [4, 10, 10], [30, 0]))
