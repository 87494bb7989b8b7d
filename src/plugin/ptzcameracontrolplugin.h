#pragma once

#include <QQmlExtensionPlugin>

// Entry object of the QML module: registers the module's types.
class PelcoCameraControlsPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char *uri) override;
};
