/*
 * Registers Input as a singleton that each QML engine creates on first use and then owns, and
 * Joystick as a type QML can name but not create.
 */
#include "qtquickutilsplugin.h"

#include "inpututils.h"
#include "joystick.h"

#include <QtQml>

void QtQuickUtilsPlugin::registerTypes(const char *uri)
{
    qmlRegisterSingletonType<InputUtils>(uri, 1, 0, "Input",
                                         [](QQmlEngine *, QJSEngine *) -> QObject * {
                                             return new InputUtils;
                                         });
    qmlRegisterUncreatableType<Joystick>(uri, 1, 0, "Joystick",
                                         QStringLiteral("Joysticks are offered by Input.joysticks"));
}
