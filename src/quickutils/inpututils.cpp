/*
 * Moves the system pointer to a point given in an item's coordinates, and forwards the shared
 * joystick list. A requested position is checked for finite numbers, mapped to global coordinates,
 * clamped to the virtual desktop and rounded to a pixel; a failed step logs a warning and leaves
 * the pointer alone.
 */
#include "inpututils.h"

#include "joysticklist.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtMath>

Q_LOGGING_CATEGORY(lcQuickUtils, "QtQuickUtils")

InputUtils::InputUtils(QObject *parent)
    : QObject(parent)
{
}

InputUtils::~InputUtils() = default;

std::optional<QPointF> InputUtils::mapToScreen(const QQuickItem *item, const QPointF &local)
{
    if (!item || !item->window())
        return std::nullopt;
    // mapToGlobal also knows about windows rendered off-screen for a
    // QQuickWidget, whose scene is offset inside another window.
    return item->mapToGlobal(local);
}

QPoint InputUtils::pointerPixel(const QPointF &global, const QRect &desktop)
{
    // Clamping comes before rounding because qRound() yields an int. On a 1920 by 1080 desktop at
    // the origin, (5000, 12.6) becomes (1919, 13).
    const qreal x = qBound<qreal>(desktop.left(), global.x(), desktop.right());
    const qreal y = qBound<qreal>(desktop.top(), global.y(), desktop.bottom());
    return QPoint(qRound(x), qRound(y));
}

void InputUtils::setMouseCursorPosition(QQuickItem *item, qreal x, qreal y)
{
    if (!qIsFinite(x) || !qIsFinite(y)) {
        qCWarning(lcQuickUtils, "Input.setMouseCursorPosition: the position is not a number");
        return;
    }
    const std::optional<QPointF> global = mapToScreen(item, QPointF(x, y));
    if (!global) {
        qCWarning(lcQuickUtils, "Input.setMouseCursorPosition: the item is not shown in a window");
        return;
    }
    QScreen *screen = item->window()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        qCWarning(lcQuickUtils, "Input.setMouseCursorPosition: there is no screen");
        return;
    }
    QCursor::setPos(screen, pointerPixel(*global, screen->virtualGeometry()));
}

QList<QObject *> InputUtils::joysticks()
{
    // The guarded pointer turns null if the list is destroyed, and the next read then fetches a
    // list and connects again. Otherwise the signal is connected just once.
    if (!m_joysticks) {
        m_joysticks = JoystickList::shared();
        connect(m_joysticks, &JoystickList::joysticksChanged, this, &InputUtils::joysticksChanged);
    }
    return m_joysticks->joysticks();
}
