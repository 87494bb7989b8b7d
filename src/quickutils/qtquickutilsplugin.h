#pragma once

#include <QQmlExtensionPlugin>

// Entry object of the QtQuickUtils module: the `Input` singleton and the
// joystick type it hands out.
class QtQuickUtilsPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char *uri) override;
};
