#pragma once

#include "camera/ptzcameralimits.h"

#include <QHash>
#include <QList>
#include <QVariantMap>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QScopedPointer>

class PTZCameraConnection;
class PTZCameraController;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 6's moc needs the complete type of a pointer property.
Q_MOC_INCLUDE("connection/ptzcameraconnection.h")
#endif

// One pan-tilt-zoom camera, as a QML element. It speaks no protocol itself: it
// owns at most one transport and one protocol controller, replaces them when
// the configuration changes, and forwards requests to the controller.
// Controllers read its values through the getters, follow its change signals,
// and write reported positions into state(), emitting the matching signal.
class PTZCamera : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)

    Q_PROPERTY(bool enabled READ getEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(ConnectionType connectionType READ getConnectionType WRITE setConnectionType NOTIFY connectionTypeChanged)
    Q_PROPERTY(Protocol protocol READ getProtocol WRITE setProtocol NOTIFY protocolChanged)
    Q_PROPERTY(PTZCameraConnection *connection READ getConnection NOTIFY connectionChanged)
    Q_PROPERTY(PTZCameraLimits limits READ getLimits WRITE setLimits NOTIFY limitsChanged)
    Q_PROPERTY(int cameraID READ getCameraID WRITE setCameraID NOTIFY cameraIDChanged)
    Q_PROPERTY(double panVelocity READ getPanVelocity WRITE setPanVelocity NOTIFY panVelocityChanged)
    Q_PROPERTY(double tiltVelocity READ getTiltVelocity WRITE setTiltVelocity NOTIFY tiltVelocityChanged)
    Q_PROPERTY(double zoomVelocity READ getZoomVelocity WRITE setZoomVelocity NOTIFY zoomVelocityChanged)
    Q_PROPERTY(double panPosition READ getPanPosition NOTIFY panPositionChanged)
    Q_PROPERTY(double tiltPosition READ getTiltPosition NOTIFY tiltPositionChanged)
    Q_PROPERTY(double zoomRatio READ getZoomRatio NOTIFY zoomRatioChanged)
    Q_PROPERTY(bool power READ getPower WRITE setPower NOTIFY powerChanged)
    Q_PROPERTY(double focus READ getFocus WRITE setFocus NOTIFY focusChanged)
    Q_PROPERTY(bool iris READ getIris WRITE setIris NOTIFY irisChanged)
    Q_PROPERTY(bool autoScan READ getAutoScan WRITE setAutoScan NOTIFY autoScanChanged)
    Q_PROPERTY(bool autoFocus READ getAutoFocus WRITE setAutoFocus NOTIFY autoFocusChanged)
    Q_PROPERTY(bool autoIris READ getAutoIris WRITE setAutoIris NOTIFY autoIrisChanged)
    Q_PROPERTY(int tallyLevel READ getTallyLevel WRITE setTallyLevel NOTIFY tallyLevelChanged)
    // True once the camera answered and while it keeps answering; for a
    // protocol whose cameras never answer, while the transport is open.
    Q_PROPERTY(bool online READ isOnline NOTIFY onlineChanged)
    // The latest transport or command failure, as errorOccurred() reported it.
    Q_PROPERTY(QString lastError READ getLastError NOTIFY errorOccurred)
    // A requested motion or a long command (absolute move, preset recall) is under way.
    Q_PROPERTY(bool moving READ isMoving NOTIFY movingChanged)

public:
    // A fixed underlying type: QML may assign any integer, which must not be
    // undefined behaviour; unknown values are handled as the setters say.
    enum Protocol : int { PelcoD = 0, VISCA = 1, Panasonic = 2, NDI = 3, FreeD = 4 };
    Q_ENUM(Protocol)
    enum ConnectionType : int { SerialPort = 0, Network = 1 };
    Q_ENUM(ConnectionType)

    // Values shared with the controller. Position fields are written by the
    // controller, in the units it reports; requested values are raw targets.
    struct State
    {
        int cameraID = -1;
        double panVelocity = 0;
        double tiltVelocity = 0;
        double zoomVelocity = 0;
        double focus = 0;
        bool power = true;
        bool iris = true;
        bool autoScan = false;
        bool autoFocus = false;
        bool autoIris = false;
        double panPosition = 0;
        double tiltPosition = 0;
        double zoomRatio = 0;
        double requestedPanValue = 0;
        double requestedTiltValue = 0;
        double requestedZoomValue = 0;
    };

    explicit PTZCamera(QObject *parent = nullptr);
    ~PTZCamera() override;

    State &state() { return m_state; }
    const PTZCameraLimits &limitsRef() const { return m_limits; }

    // Position reports from the controller: each value is stored and its change
    // signal emitted when it differs from the stored one (NaN always does).
    void reportPanPosition(double pan);
    void reportTiltPosition(double tilt);
    void reportZoomRatio(double zoom);
    void reportFocus(double focus);
    // From the controller and the transport.
    void reportOnline(bool online);
    void reportMoving(bool moving);
    void reportError(const QString &message);

    // For controllers and tests: the current protocol controller, or null.
    PTZCameraController *controller() const { return m_controller.data(); }

    void classBegin() override;
    void componentComplete() override;

    Q_INVOKABLE void savePreset(int slot);
    Q_INVOKABLE void loadPreset(int slot);
    Q_INVOKABLE void clearPreset(int slot);

public slots:
    bool getEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    ConnectionType getConnectionType() const { return m_connectionType; }
    void setConnectionType(ConnectionType type);
    Protocol getProtocol() const { return m_protocol; }
    void setProtocol(Protocol protocol);
    PTZCameraConnection *getConnection() const { return m_connection.data(); }
    PTZCameraLimits getLimits() const { return m_limits; }
    void setLimits(PTZCameraLimits limits);
    int getCameraID() const { return m_state.cameraID; }
    void setCameraID(int cameraID);
    double getPanVelocity() const { return m_state.panVelocity; }
    void setPanVelocity(double panVelocity);
    double getTiltVelocity() const { return m_state.tiltVelocity; }
    void setTiltVelocity(double tiltVelocity);
    double getZoomVelocity() const { return m_state.zoomVelocity; }
    void setZoomVelocity(double zoomVelocity);
    double getPanPosition() const { return m_state.panPosition; }
    double getTiltPosition() const { return m_state.tiltPosition; }
    double getZoomRatio() const { return m_state.zoomRatio; }
    void setPanPosition(double pan);
    void setTiltPosition(double tilt);
    void setZoomRatio(double zoom);
    bool getPower() const { return m_state.power; }
    void setPower(bool power);
    double getFocus() const { return m_state.focus; }
    void setFocus(double focus);
    bool getIris() const { return m_state.iris; }
    void setIris(bool iris);
    bool getAutoScan() const { return m_state.autoScan; }
    void setAutoScan(bool autoScan);
    bool getAutoFocus() const { return m_state.autoFocus; }
    void setAutoFocus(bool autoFocus);
    bool getAutoIris() const { return m_state.autoIris; }
    void setAutoIris(bool autoIris);
    int getTallyLevel() const { return m_tallyLevel; }
    void setTallyLevel(int value);
    bool isOnline() const { return m_online; }
    QString getLastError() const { return m_lastError; }
    bool isMoving() const { return m_moving; }

signals:
    void enabledChanged();
    void connectionTypeChanged();
    void protocolChanged();
    void connectionChanged();
    void limitsChanged();
    void cameraIDChanged(int cameraID);
    void panVelocityChanged(double panVelocity);
    void tiltVelocityChanged(double tiltVelocity);
    void zoomVelocityChanged(double zoomVelocity);
    void panPositionChanged();
    void tiltPositionChanged();
    void zoomRatioChanged();
    void powerChanged(bool power);
    void focusChanged(double focus);
    void irisChanged(bool iris);
    void autoScanChanged(bool autoScan);
    void autoFocusChanged(bool autoFocus);
    void autoIrisChanged(bool autoIris);
    void tallyLevelChanged(int tallyLevel);
    // Emitted by the FreeD controller after each full position report.
    void ptzUpdated();
    // Emitted by controllers when an absolute move or a preset recall finished.
    void requestedPositionReached();
    void onlineChanged();
    void errorOccurred(QString message);
    void movingChanged();
    // Emitted by the VISCA and FreeD controllers when an absolute zoom finished.
    void requestedZoomReached();

private:
    void updateConnection();
    void updateController();
    // Takes the controller out of service: its last stop goes out, and it is
    // deleted once control is back in the event loop (or once it finished).
    void retireController();
    // Takes the transport out of service: closed, cut off from everyone and
    // deleted from the event loop, unless a retired controller still needs it.
    void retireConnection(PTZCameraConnection *old, bool now, bool successorOfSameKind = false);
    void onConnectionError(const QString &message);
    // Of pan and tilt, of zoom, or of both (a preset recall).
    void targetRequested(bool panTilt = true, bool zoom = true);

    bool m_enabled = false;
    bool m_building = false; // between classBegin() and componentComplete()
    int m_tallyLevel = 0;
    ConnectionType m_connectionType = SerialPort;
    Protocol m_protocol = VISCA;
    State m_state;
    PTZCameraLimits m_limits;
    QScopedPointer<PTZCameraConnection> m_connection;
    QScopedPointer<PTZCameraController> m_controller;
    // Retired controllers that still finish a last stop.
    QList<QPointer<PTZCameraController>> m_finishing;
    // The settings of the latest transport of each kind, by class name.
    QHash<QByteArray, QVariantMap> m_connectionSettings;
    bool m_online = false;
    bool m_moving = false;
    QString m_lastError;
};
