#pragma once

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <optional>

class JoystickList;
class QPoint;
class QRect;
class QQuickItem;

// The `Input` singleton of QtQuickUtils: moves the system mouse pointer on
// behalf of the pointer controls, and offers the connected game controllers as
// joystick objects (`joysticks`, one Joystick per game controller, in the
// order they were connected). The controller backend starts on the first read
// of `joysticks`, so applications that only move the pointer never open input
// devices.
class InputUtils : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<QObject *> joysticks READ joysticks NOTIFY joysticksChanged)

public:
    explicit InputUtils(QObject *parent = nullptr);
    ~InputUtils() override;

    // Moves the pointer to (x, y) in the coordinates of item. Nothing moves,
    // with a warning, when item is null, not shown in a window, or the point
    // is not a finite number.
    Q_INVOKABLE void setMouseCursorPosition(QQuickItem *item, qreal x, qreal y);

    // The global (screen) position of the point local in item's coordinates,
    // with every transform between the item and the screen applied; empty
    // when item is null or not in a window.
    static std::optional<QPointF> mapToScreen(const QQuickItem *item, const QPointF &local);

    // The pixel the pointer goes to for a global position: rounded, and held
    // inside the bounding rectangle of the screens of the virtual desktop
    // (the pointer cannot leave it, and far-away points must not overflow).
    static QPoint pointerPixel(const QPointF &global, const QRect &desktop);

    QList<QObject *> joysticks();

signals:
    void joysticksChanged();

private:
    QPointer<JoystickList> m_joysticks;
};
