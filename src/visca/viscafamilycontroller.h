#pragma once

#include "camera/ptzcameracontroller.h"
#include "visca/viscacommands.h"
#include "visca/viscaqueries.h"

class PTZUdpConnection;

#include "common/sharedtimer.h"

#include <QPointer>
#include <QVector>

#include <array>

// The send discipline of VISCA-style protocols (VISCA, and FreeD, whose
// control commands are VISCA packets), written once for both controllers.
//
// A request rewrites its command in place and marks it dirty; the send step
// writes at most one dirty command per call, in sendList order, into one of
// two places that stand for the camera's two command sockets, and never while
// a command still waits for its acknowledge. A newer request cancels a
// long-running command (absolute move, zoom to target, preset recall) that is
// on its way. Every command waits 300 ms for its acknowledge, a long one then
// up to 10 s for its completion; a command that gets no answer in time is
// released, and one that was never acknowledged is sent again with its latest
// bytes, up to three more times, so that a stop lost on the wire still reaches
// the camera. A motion command (a drive, a stop, an absolute move, a recall)
// given up after that stays owed: the camera is probed with a pan-tilt
// position inquiry once a second, and the owed command goes out again with its
// latest bytes as soon as the camera answers anything, so that a camera that
// was away for longer still gets the last requested motion, unless a newer
// request of the same axes replaced it meanwhile. A drive or a stop
// acknowledged without its completion (or whose socket the camera gives to the
// next command), and what was in flight when the link went, count as
// unanswered too.
//
// Every packet written is accounted for until it is answered or expires. Only
// one packet at a time awaits its first answer (an acknowledge, an error for
// socket 0, an inquiry's data, a cancel's error for its socket): commands,
// cancels and inquiries alike, so on a plain link such an answer belongs to
// the packet written last. A completion or an error for socket y belongs to
// the command in socket y (or to the cancel of socket y in flight); a
// completion of a command whose cancel was lost releases it as the cancel's
// answer would. Over VISCA over IP in the header form, the reply's sequence
// number names the message it answers and a reply that names none of ours in
// flight is ignored. A cancel the camera refuses (a model without cancel) is
// not sent again until the next connect. On a plain link, the packets given up
// unanswered may still reach the camera late and have their answers taken for
// later packets': see packetFateUnknown(). Over a network, a copy of an
// answer may come too: see firstAnswerMayBeACopy().
//
// Requests only rewrite their commands; the send step runs once per pass of
// the event loop after them, so a pan and a tilt target set one after the
// other travel as one packet. A drive is the exception: it goes out inside
// its request when nothing awaits an answer, so that a slot that updates many
// cameras does not hold each one's drive until all are asked, unless the
// other axis of the pan-tilt drive changed lately (a stick moved on both
// axes, whose updates then share one packet each). A stop drops an absolute move or a recall that
// was asked for before it and has not gone out; a recall dropped for a newer
// request of some of its axes stops the drive its other axes held before it.
//
// VISCA speed bytes: pan 01-18h, tilt 01-14h, or the limits' lower
// maxPanSpeed/maxTiltSpeed; a non-zero velocity gives at least 1; absolute
// moves run at half the top speed, at least 1. Presets 0-127 and camera IDs
// 1-7 only: other values are refused with one warning.
class ViscaFamilyController : public PTZCameraController
{
public:
    // What differs between the protocols of the family.
    struct Protocol
    {
        const char *name; // in "<name> command failed: ..."
        visca::Reply (*decodeReply)(const QByteArray &packet);
        visca::LogCategory category; // of the controller's own command objects
    };

    // The commands both protocols drive, owned by the derived controller.
    struct MotionCommands
    {
        visca::CommandPTVelocity &ptVelocity;
        visca::CommandPTPosition &ptPosition;
        visca::CommandZoomVelocity &zoomVelocity;
        visca::CommandZoomPosition &zoomPosition;
        visca::CommandPreset &preset;
        visca::CommandAutoFocus &autoFocus;
        visca::CommandCancelCommand &cancel;
    };

    static constexpr int maxResends = 3;
    // A command whose answer may have been a late one is sent once more, at
    // most this often per request: the resend's answer may be a late one
    // too, and a camera that never answers given-up packets would otherwise
    // get it without end.
    static constexpr int maxConfirmations = 3;
    static constexpr int probeInterval = 1000;
    // Highest speed bytes that every documented model takes.
    static constexpr int topPanSpeed = 0x18;
    static constexpr int topTiltSpeed = 0x14;
    static constexpr int maxPreset = 127; // preset bytes stay below 0x80
    // A packet given up reaches the camera within this time or never: no
    // serial line or network holds a packet longer, and its answer follows.
    static constexpr int lateDeliveryWindowMs = 5000;

    ~ViscaFamilyController() override;

    void setConnection(PTZCameraConnection *connection) override;
    void setPanPosition(double value) override;
    void setTiltPosition(double value) override;
    void setZoomPosition(double value) override;
    void savePreset(int slot) override;
    void loadPreset(int slot) override;
    void clearPreset(int slot) override;

    // The send step: true when it wrote a command (or an idle-time packet).
    bool updateCameraControls();
    void handleCameraResponse(const QByteArray &packet);
    void cancelLongCommands();
    void clearQueuedCommands();
    void expireCommands();
    void cancelSocket(int socket);
    void onCommandReachedTimeout(visca::Command *cmd);
    // Sends the probe while a velocity command is owed, at most once per
    // probeInterval (run by a timer; public for tests).
    void probeCamera();
    bool isProbing() const { return probeTimer.isActive(); }

    void onCameraIDChanged(int ignored);
    void onPanVelocityChanged(double velocity);
    void onTiltVelocityChanged(double velocity);
    void onZoomVelocityChanged(double velocity);
    void onAutoFocusChanged(bool on);
    void onConnectionError(const QString &msg);

    bool isBusy() const override;

    // For tests and diagnostics: the command in place 0 or 1, or null.
    const visca::Command *commandInPlace(int place) const { return sockets[place]; }
    // A packet (command, cancel, inquiry) awaits its first answer.
    bool awaitsFirstAnswer() const;
    // The send step is due in this pass of the event loop.
    bool isSendScheduled() const { return sendScheduled; }
    // The speed bytes a velocity gives (0 for a stop), and an absolute move's.
    quint8 panSpeedFor(double velocity) const;
    quint8 tiltSpeedFor(double velocity) const;
    quint8 absolutePanSpeed() const;
    quint8 absoluteTiltSpeed() const;

protected:
    ViscaFamilyController(PTZCamera *camera, const Protocol &protocol, const MotionCommands &commands);

    void packetReceived(const QByteArray &packet) override { handleCameraResponse(packet); }

    // The camera's sockets 1 and 2 are cleared, then its current requests are
    // applied again; a move asked for before survives unless a drive is asked for.
    virtual void onConnected();

    // Hooks for what the protocols do differently; the defaults do nothing.
    // A packet that is not a VISCA answer and that the protocol handles itself.
    virtual bool takeOwnPacket(const QByteArray &packet);
    // An answer no command consumed, before the reaction to an error with socket 0.
    virtual void reportIgnoredReply(const visca::Reply &reply, const QByteArray &packet,
                                    const visca::Command *lastOffered);
    // Runs when the send step found no command to write and nothing awaits
    // its first answer; may write an inquiry with sendInquiry().
    virtual bool sendWhenIdle();
    // An answer with data that no inquiry in flight asked for (the version
    // answer to the transport's greeting, a late answer), or the probe's.
    virtual void takeUnsolicitedData(const visca::Reply &reply);
    // The inquiry written with sendInquiry() was answered, refused by the
    // camera (error for socket 0) or not answered in time.
    virtual void inquiryAnswered(visca::Query *query);
    virtual void inquiryRefused(visca::Query *query);
    virtual void inquiryUnanswered(visca::Query *query);
    // Writes an inquiry that awaits its answer like any packet; true when written.
    bool sendInquiry(visca::Query *query);
    // Runs the send step once, after the requests of this pass of the event loop.
    void scheduleSend();
    // A command was just written into a place.
    virtual void commandWritten(visca::Command *cmd);
    virtual void markResendCommands();
    // PTZCameraController: the probe asks an idle camera; both stops go straight out.
    void askWhenIdle() override;
    bool longMoveUnderWay() const override { return hasLongCommandUnderWay(); }
    bool writeLastStop() override;

    // Called after a request rewrote its command. A request that nothing
    // later in the same pass is likely to join goes out at once (atOnce);
    // the others wait for the send step of the pass.
    void requestChanged(bool atOnce = false);
    void addAddressed(visca::Command *cmd) { addressed.append(cmd); }
    bool hasDirtyCommand() const;
    // A long-running command is dirty or on its way.
    bool hasLongCommandUnderWay() const;
    bool isInPlace(const visca::Command *cmd) const;

    // Sending priority, filled once: the motion commands, then the protocol's own.
    QVector<visca::Command *> sendList;
    // The places of the motion commands at the head of sendList (and of
    // sendStates): every request reads their order stamps, and they are found
    // without a search of the list.
    enum MotionSlot : int {
        PTVelocitySlot,
        PTPositionSlot,
        ZoomVelocitySlot,
        ZoomPositionSlot,
        PresetSlot,
        AutoFocusSlot,
        MotionSlotCount
    };
    std::array<visca::Command *, 2> sockets{};

private:
    // A velocity written into its command, without the rest of a request.
    void writePanVelocity(double velocity);
    void writeTiltVelocity(double velocity);
    void writeZoomVelocity(double velocity);
    void resendLongCommandsInPlace();

    // How far the latest bytes of a sendList command have got.
    enum class Delivery : quint8 {
        Normal,
        Owed,        // given up, velocity command: waits for the camera to answer again
        Redelivering // owed, and sent again since the camera answered
    };
    struct SendState
    {
        quint8 resends = 0; // since it was last answered
        Delivery delivery = Delivery::Normal;
        quint64 requestedAt = 0; // its place in the order of requests, 0: none yet
        // Its first answer came while packets given up may still reach the
        // camera: it may have been one of theirs.
        bool unsure = false;
        bool confirm = false; // to be sent once more, after the ghosts are resolved
        quint8 confirmations = 0; // times sent once more since its latest request
        // Velocity command: holds the stop a move that did not complete
        // left, not a velocity the element asked for.
        bool restsEndedMove = false;
    };

    // Returns true when a send step should follow.
    bool dispatchReply(const visca::Reply &reply, const QByteArray &packet);
    void release(visca::Command *cmd);
    void resendIfUnanswered(visca::Command *cmd);
    void onPlaceTimeout(int place);
    void armPlaceTimer(int place, quint32 waitMs);
    // Its place in sendList, or -1.
    int sendIndexOf(const visca::Command *cmd) const;
    SendState *sendStateOf(const visca::Command *cmd);
    const SendState *sendStateOf(const visca::Command *cmd) const;
    bool isVelocityCommand(const visca::Command *cmd) const;
    // A drive, a stop, an absolute move or a recall.
    bool isMotionCommand(const visca::Command *cmd) const;
    // An owed command that a newer request of its axes replaced.
    bool isOwedSuperseded(const visca::Command *cmd) const;
    bool hasOwedCommand() const;
    bool awaitsAcknowledge() const;
    // The camera answered: the latest bytes of every owed command go again.
    bool deliverOwedCommands();
    void commandAnswered(const visca::Command *cmd);
    // A move of the same axes that the camera took after an owed velocity
    // command was given up replaces it: sent later, the owed drive or stop
    // would end that move.
    void dropOwedSupersededBy(const visca::Command *acknowledged);
    // What awaits its first answer besides a command in a place.
    enum class Pending : quint8 { None, Cancel, Inquiry };
    struct Outstanding
    {
        Pending kind = Pending::None;
        int socket = 0;               // Cancel: the socket it cancels
        visca::Query *query = nullptr; // Inquiry
        quint32 message = 0;          // header form: the message id
        quint32 sentAt = 0;
    };
    quint32 writtenMessage() const;
    bool repliesNameMessages() const;
    bool sendPendingCancel();
    void placeReply(int place, const visca::Reply &reply, const QByteArray &packet);
    // Plain form: a command whose first answer never came (a "ghost") may
    // still reach the camera and be answered, and its answer taken for a
    // later packet's. Each first answer while ghosts are kept may be one of
    // theirs: a motion command that got one, unless every ghost has its very
    // bytes, is sent once more after its answers while it is still the newest
    // request of its axes, so the camera ends with the last requested motion
    // whatever the late packets did.
    // An inquiry's data answer is a barrier: the ghosts written before the
    // inquiry that answered are resolved.
    void packetFateUnknown(int place);
    // The command in `place` was let go without its completion; taken by the
    // next command of its socket, that completion would count as its.
    void completionMayStillCome(int socket, int place);
    // A completion for the socket of the command in `place` is about to be
    // taken: it may be the one owed to the command let go before.
    void completionArrives(int place, const visca::Reply &reply);
    void addGhost(size_t bytes, bool inquiry, bool stray = false);
    void removeGhosts(int first, int count);
    // Forgets the ghosts given up longer ago than lateDeliveryWindowMs.
    void expireGhosts();
    void firstAnswerTaken(int place); // -1: a cancel's or an inquiry's
    // Plain form on a link that may deliver copies: an acknowledge or an
    // error for socket 0 came, and may be a copy of an earlier answer.
    bool answersMayBeCopies() const;
    void firstAnswerMayBeACopy();
    // The transport went or failed: what was in flight is given up.
    void onLinkLost();
    void giveUpWhatWasInFlight();
    bool somethingInFlight() const;
    // A command given up whose first answer may still come.
    bool commandGhostWaits() const;
    bool isFateUnknown(const visca::Command *cmd) const;
    void confirmIfUnsure(visca::Command *cmd);
    // A move whose cancel of ours was answered, overtaken by its completion,
    // lost, or ended by the camera taking its socket again.
    void settleCancelledMove(visca::Command *cmd);
    bool isNewestOfItsAxes(const visca::Command *cmd) const;
    // Writes the inquiry that resolves the ghosts, or, once it is answered
    // or lost, marks the commands to confirm; true when it wrote.
    bool sendBarrierOrConfirm();
    // The command in `place` was just acknowledged into a socket that the
    // command in the other place held.
    void socketReused(int place);
    void outstandingReply(const visca::Reply &reply);
    void clearOutstanding();
    void expireOutstanding();
    void onOutstandingTimeout();
    // A request is never undone by an older one of the same axes: a stop or
    // a drive supersedes an absolute move or a recall asked for before it, a
    // move or a recall supersedes a drive asked for before it. A stop is never
    // superseded: should the newer move not be taken, the camera must not
    // drive on.
    void stampRequest(const visca::Command *cmd);
    void stampVelocityRequest(visca::Command *velocity);
    quint64 requestedAt(const visca::Command *cmd) const;
    // The places in the order of requests that decide what is superseded.
    struct RequestStamps
    {
        quint64 panTiltVelocity = 0, panTiltPosition = 0, zoomVelocity = 0, zoomPosition = 0;
        quint64 recall = 0; // 0 unless the preset command is a recall
    };
    RequestStamps requestStamps() const;
    bool isSuperseded(const visca::Command *cmd) const;
    bool isSuperseded(const visca::Command *cmd, const RequestStamps &stamps) const;
    // A superseded move is not sent; a superseded command is not resent and
    // no longer owed.
    void dropSuperseded();
    // A drive older than the long command just written, still waiting to go
    // out, is dropped: written after the move, it would end it.
    void dropDrivesOvertakenBy(const visca::Command *move);
    // A move (absolute, zoom to target, recall) that ended without its
    // completion: each axis group it was the newest request of, and that was
    // asked to move before it, gets a stop; true when one did.
    bool stopAxesLeftBy(const visca::Command *move);
    void endRecallOverwritten();
    // A newer move or recall of the velocity command's axes was asked for.
    bool isOlderThanAMoveOfItsAxes(const visca::Command *velocity) const;
    // The element's velocity of these axes is what they should do: no newer
    // move, and no stop of one that did not complete, took its place.
    bool isCurrentVelocityRequest(const visca::Command *velocity) const;
    void deferredSend();
    // A pan-tilt drive carries both axes: one axis asked for while the other
    // has changed lately (a stick moved on both) waits for the pass, so that
    // both requests of an update share one packet.
    bool drivesAtOnce(quint32 otherAxisChangedAt) const;
    bool applyCameraID();
    // A drive that is the current request of its axes goes again.
    void resendCurrentDrives();
    // The newest velocity request of each axis group (a drive or a stop)
    // goes again, unless a newer move took its axes; true when one was marked.
    bool resendNewestVelocities();
    // Not dirty, and the newest request of its axes.
    bool isRefreshable(const visca::Command *velocity) const;
    void meetNewAddress(int previousAddress);
    // Plain form: the answers the camera at an address still owes when the
    // ID moves away from it, and, met again before they can no longer come,
    // what they make unsure (their late answers name the address again).
    void noteAnswersOwedBy(int address);
    void expectAnswersOwedBy(int address);
    // A packet given up, a stray answer, the link lost or an answer that may
    // have been a copy: the books may be wrong in ways no rule caught, until
    // the velocities are refreshed.
    enum class Disturbance { Seen, MaybeCopies };
    void noteDisturbance(Disturbance kind = Disturbance::Seen);
    // The refresh waits for the link to settle (again).
    void awaitSettledLink();
    // Once no late packet can come any more and the camera answers, the
    // newest velocity request of each axis group goes once more; true when
    // one was marked.
    bool refreshVelocitiesIfSettled();

    const Protocol protocol;
    MotionCommands motion;
    // Commands that take the camera's address: sendList and any the protocol adds.
    QVector<visca::Command *> addressed;
    // One for each sendList command, in its order.
    QVector<SendState> sendStates;
    // Asks a camera that is owed a velocity command whether it is back;
    // written like the cancel, it never takes a place.
    visca::QueryPTPosition probe;
    SharedTimer probeTimer;
    quint32 lastProbeTime = 0;
    quint64 requestCount = 0;
    QPointer<PTZUdpConnection> udp; // the connection when it is one, for message ids
    Outstanding outstanding;
    SharedTimer outstandingTimer;
    quint8 cancelWanted = 0; // bit s: socket s is to be cancelled
    // Ghosts, by the hash of their bytes, oldest first; bounded. Inquiries
    // given up are kept too: a late data answer may be theirs.
    struct Ghost
    {
        size_t bytes = 0;
        bool inquiry = false;
        // No packet: a first answer came that no packet awaited and no ghost
        // explained, so the answers run ahead of the packets (one came twice
        // on the way, or an earlier one was taken for the wrong packet).
        bool stray = false;
        quint32 givenUpAt = 0; // tick count
    };
    bool refreshOwed = false;
    quint8 refreshGroups = 0; // bit 0 pan-tilt, bit 1 zoom: still to be refreshed
    bool disturbanceSeen = false; // not only answers that may have been copies
    // The last acknowledge or error for socket 0, for firstAnswerMayBeACopy().
    quint32 firstAnswerAt = 0;
    bool firstAnswerSeen = false;
    bool answeredSinceDisturbance = false;
    quint32 disturbedAt = 0;
    SharedTimer refreshTimer;
    std::array<Ghost, 32> ghosts{};
    int ghostCount = 0;
    // A ghost was dropped to keep the bound, since ghostForgottenAt.
    bool ghostForgotten = false;
    quint32 ghostForgottenAt = 0;
    // Plain form: socket s (bit s) was let go without its completion, which
    // may still come, since the tick count in completionOwedAt[s].
    quint8 completionOwed = 0;
    struct LeftAddress
    {
        quint32 since = 0;            // tick count when the ID moved away
        bool firstAnswersOwed = false; // a packet awaited its first answer, or a ghost was kept
        quint8 completionsOwed = 0;    // bit s: socket s ran a command there
    };
    std::array<LeftAddress, 8> leftAddresses{}; // by camera address, 1-7
    std::array<quint32, 3> completionOwedAt{};
    std::array<size_t, 3> completionOwedBytes{}; // hash of the bytes of the command let go
    bool confirmWanted = false; // a command waits to be sent once more
    bool barrierSent = false;   // the inquiry before it is written
    std::array<size_t, 2> placeBytes{}; // hash of the bytes written into each place
    bool cancelRefused = false; // the camera lacks cancel; until the next connect
    bool connectStepRan = false; // on this connection
    bool linkUsed = false;       // a packet went on the link since it connected
    std::array<quint32, 2> placeMessage{};
    bool sendScheduled = false; // a send step is due
    int workDepth = 0;          // answer dispatch or send step under way
    quint32 panChangedAt = 0;   // tick counts of the element's drive requests
    quint32 tiltChangedAt = 0;
    bool panChanged = false;    // asked for at least once
    bool tiltChanged = false;
    bool sendPosted = false;    // its event is in the queue
    int cameraAddress = 1;
    // The answer names the address the packets go to now. Every packet in
    // flight to an earlier one was let go when the address changed.
    bool fromCamera(const visca::Reply &reply) const { return reply.address == cameraAddress; }
    // Guards the command in each place: its acknowledge, then its completion.
    std::array<SharedTimer, 2> placeTimers;
    std::array<quint32, 2> placeDue{}; // tick count at which each place timer fires
};
