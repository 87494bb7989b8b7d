# cmake -DQMLLINT=<qmllint> -DIMPORT_DIR=<dir> -DQML=<file> -DWORK_DIR=<dir>
#       [-DALSO_CLEAN=<file>|<file>...] -P qmllint.cmake
#
# The files of ALSO_CLEAN (the module's own components) pass without a
# warning too.
#
# The file passes Qt 6's qmllint against the modules in IMPORT_DIR without a
# single warning, with `import QtQuick 2.15` and with Qt 6's `import QtQuick`;
# and every fault below, written into a copy of it, makes qmllint fail with
# the warning that names the fault. The faults prove that the type
# information is read, not just that qmllint ran.

function(lint file expect_clean expected_text)
    execute_process(COMMAND ${QMLLINT} -I ${IMPORT_DIR} ${file}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(expect_clean)
        if(NOT status EQUAL 0 OR output MATCHES "Warning|Error")
            message(FATAL_ERROR "qmllint found fault with ${file} (status ${status}):\n${output}")
        endif()
    else()
        if(status EQUAL 0)
            message(FATAL_ERROR "qmllint passed ${file}, which should fail with: ${expected_text}\n${output}")
        endif()
        string(FIND "${output}" "${expected_text}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "qmllint failed ${file} without saying: ${expected_text}\n${output}")
        endif()
    endif()
endfunction()

file(READ ${QML} source)
file(MAKE_DIRECTORY ${WORK_DIR})

lint(${QML} TRUE "")
string(REPLACE "|" ";" ALSO_CLEAN "${ALSO_CLEAN}")
foreach(file IN LISTS ALSO_CLEAN)
    lint(${file} TRUE "")
endforeach()
string(REPLACE "import QtQuick 2.15" "import QtQuick" versionless "${source}")
file(WRITE ${WORK_DIR}/versionless.qml "${versionless}")
lint(${WORK_DIR}/versionless.qml TRUE "")

# fault name | text replaced | its replacement | what qmllint must say
set(faults
    "unknown type|PTZCamera {|PTZCamra {|PTZCamra was not found"
    "unknown component|VirtualJoystickControl {|VirtualJoystick {|VirtualJoystick was not found"
    "unknown camera property|cameraID: 1|cameraId: 1|no property \"cameraId\" exists"
    "unknown enum value|PTZCamera.Network|PTZCamera.Netwrk|Property \"Netwrk\" not found on type \"PTZCamera\""
    "unknown singleton member|cameraID: 1|cameraID: PTZ.MouseControlDrg|Property \"MouseControlDrg\" not found on type \"PTZSingleton\""
    "unknown component property|sensivity: 0.8|sensitivity: 0.8|no property \"sensitivity\" exists"
    "unknown component output|joystick.valueX|joystick.valueW|Property \"valueW\" not found on type \"VirtualJoystickControl\""
    "unknown camera property read|camera.panVelocity.toFixed|camera.panSpeed.toFixed|Property \"panSpeed\" not found on type \"PTZCamera\""
)
set(index 0)
foreach(fault IN LISTS faults)
    string(REPLACE "|" ";" parts "${fault}")
    list(GET parts 1 from)
    list(GET parts 2 to)
    list(GET parts 3 expected)
    string(FIND "${source}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${QML} no longer contains \"${from}\"; adjust the faults of this test")
    endif()
    string(REPLACE "${from}" "${to}" faulty "${source}")
    math(EXPR index "${index} + 1")
    file(WRITE ${WORK_DIR}/fault${index}.qml "${faulty}")
    lint(${WORK_DIR}/fault${index}.qml FALSE "${expected}")
endforeach()
message(STATUS "qmllint: the file is clean, and ${index} faults were found")
