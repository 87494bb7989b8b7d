# QML modules of this tree: where they are built, how their type information
# is made, and where they are installed.
#
# Every module is built into <build>/qml/<URI>/ with its qmldir, so
# QML2_IMPORT_PATH=<build>/qml is all a test or an example needs, and is
# installed into Qt's own QML directory (or the same layout under
# `cmake --install <build> --prefix P`), where applications find it without
# any import path.

set(PTZ_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml)

# Qt's directories, from the qmake of the Qt we build against.
get_target_property(PTZ_QMAKE Qt${PTZ_QT_MAJOR}::qmake IMPORTED_LOCATION)
if(NOT PTZ_QMAKE)
    get_target_property(PTZ_QMAKE Qt${PTZ_QT_MAJOR}::qmake LOCATION)
endif()
function(ptz_qmake_query variable property)
    execute_process(COMMAND ${PTZ_QMAKE} -query ${property}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT value)
        message(FATAL_ERROR "${PTZ_QMAKE} -query ${property} gave nothing")
    endif()
    set(${variable} ${value} PARENT_SCOPE)
endfunction()
ptz_qmake_query(PTZ_QT_PREFIX QT_INSTALL_PREFIX)
ptz_qmake_query(PTZ_QT_QML_DIR QT_INSTALL_QML)
ptz_qmake_query(PTZ_QT_HOST_BINS QT_HOST_BINS)

# Installed into Qt's prefix unless told otherwise, so that the modules land
# in the directory Qt's QML engine searches by itself.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX ${PTZ_QT_PREFIX} CACHE PATH "Install prefix" FORCE)
endif()
file(RELATIVE_PATH PTZ_DEFAULT_INSTALL_QMLDIR ${PTZ_QT_PREFIX} ${PTZ_QT_QML_DIR})
set(PTZ_INSTALL_QMLDIR ${PTZ_DEFAULT_INSTALL_QMLDIR} CACHE STRING
    "Where the QML modules go, relative to the install prefix (Qt's QML directory by default)")

# Type information: on Qt 6 qmltyperegistrar writes it from the meta-objects
# at build time, without loading anything; on Qt 5 qmlplugindump loads the
# built plugin and writes what it registered.
if(PTZ_QT_MAJOR EQUAL 6)
    ptz_qmake_query(PTZ_QT_LIBEXECS QT_INSTALL_LIBEXECS)
    ptz_qmake_query(PTZ_QT_LIBS QT_INSTALL_LIBS)
    find_program(PTZ_QMLTYPEREGISTRAR qmltyperegistrar HINTS ${PTZ_QT_LIBEXECS} NO_DEFAULT_PATH)
    if(NOT PTZ_QMLTYPEREGISTRAR)
        message(FATAL_ERROR "qmltyperegistrar of Qt 6 not found in ${PTZ_QT_LIBEXECS}")
    endif()
    # The Qt modules whose classes ours derive from or use.
    set(PTZ_QT_METATYPES)
    foreach(module core gui qml quick)
        file(GLOB found ${PTZ_QT_LIBS}/metatypes/qt6${module}_*metatypes.json)
        list(APPEND PTZ_QT_METATYPES ${found})
    endforeach()
else()
    find_program(PTZ_QMLPLUGINDUMP qmlplugindump HINTS ${PTZ_QT_HOST_BINS} NO_DEFAULT_PATH)
    if(NOT PTZ_QMLPLUGINDUMP)
        message(FATAL_ERROR "qmlplugindump of Qt 5 not found in ${PTZ_QT_HOST_BINS}")
    endif()
    # Left to itself, qmlplugindump of Qt 5.15 scans the module's imports
    # and stops at "Component is not ready"; given no dependencies it writes
    # the module's own types, which is all a plugins.qmltypes is for.
    set(PTZ_QMLPLUGINDUMP_DEPENDENCIES ${CMAKE_BINARY_DIR}/qmlplugindump-dependencies.json)
    file(WRITE ${PTZ_QMLPLUGINDUMP_DEPENDENCIES} "[]\n")
endif()

# A plugin built with the sanitizers loads into qmlplugindump, which is not
# sanitized, only with the sanitizer runtime preloaded.
set(PTZ_DUMP_ENVIRONMENT QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
    QML2_IMPORT_PATH= QML_IMPORT_PATH= "QT_LOGGING_RULES=*.debug=false")
if(PTZ_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
        OUTPUT_VARIABLE PTZ_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND PTZ_DUMP_ENVIRONMENT LD_PRELOAD=${PTZ_ASAN_RUNTIME}
        ASAN_OPTIONS=detect_leaks=0:symbolize=0)
endif()

# ptz_qml_module(<plugin target> <URI> QMLDIR <qmldir> TYPEINFO_HEADER <header>
#                [TYPES_FROM <libraries...>] [QML_FILES <files...>]
#                [DUMP_DEPENDS <targets...>])
# Makes the plugin target the plugin of the module URI 1.0: builds it into
# <build>/qml/<URI>/ beside the qmldir and the QML_FILES (kept at their
# relative paths), writes plugins.qmltypes there, and installs all of it.
# Qt 6 reads the types from TYPEINFO_HEADER's declarations and the
# meta-objects of TYPES_FROM (each has had qt_extract_metatypes); Qt 5 dumps
# the plugin once it and the modules of DUMP_DEPENDS (which it imports) are
# built.
function(ptz_qml_module target uri)
    cmake_parse_arguments(M "" "QMLDIR;TYPEINFO_HEADER" "QML_FILES;DUMP_DEPENDS;TYPES_FROM" ${ARGN})
    set(dir ${PTZ_QML_BUILD_DIR}/${uri})
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
    configure_file(${M_QMLDIR} ${dir}/qmldir COPYONLY)

    set(built_files)
    foreach(file ${M_QML_FILES})
        configure_file(${file} ${dir}/${file} COPYONLY)
        list(APPEND built_files ${dir}/${file})
        get_filename_component(subdir ${file} DIRECTORY)
        install(FILES ${dir}/${file} DESTINATION ${PTZ_INSTALL_QMLDIR}/${uri}/${subdir})
    endforeach()

    set(typeinfo ${dir}/plugins.qmltypes)
    if(PTZ_QT_MAJOR EQUAL 6)
        target_sources(${target} PRIVATE ${M_TYPEINFO_HEADER})
        qt_extract_metatypes(${target} OUTPUT_FILES own_metatypes)
        set(foreign ${PTZ_QT_METATYPES})
        foreach(library ${M_TYPES_FROM})
            get_target_property(library_metatypes ${library} INTERFACE_QT_META_TYPES_BUILD_FILE)
            list(APPEND foreign ${library_metatypes})
        endforeach()
        list(JOIN foreign "," foreign)
        # The registration code it also writes is not used: the plugin
        # registers its types itself, on Qt 5 and Qt 6 alike.
        add_custom_command(OUTPUT ${typeinfo}
            COMMAND ${PTZ_QMLTYPEREGISTRAR} --import-name ${uri} --major-version 1 --minor-version 0
                --foreign-types ${foreign} --generate-qmltypes ${typeinfo}
                -o ${CMAKE_CURRENT_BINARY_DIR}/${target}_unused_registrations.cpp ${own_metatypes}
            DEPENDS ${own_metatypes} ${M_TYPES_FROM}
            COMMENT "Type information of the QML module ${uri}"
            VERBATIM)
    else()
        add_custom_command(OUTPUT ${typeinfo}
            COMMAND ${CMAKE_COMMAND} -E env ${PTZ_DUMP_ENVIRONMENT}
                ${PTZ_QMLPLUGINDUMP} -nonrelocatable -dependencies ${PTZ_QMLPLUGINDUMP_DEPENDENCIES} -output ${typeinfo}.new ${uri} 1.0 ${PTZ_QML_BUILD_DIR}
            COMMAND ${CMAKE_COMMAND} -E rename ${typeinfo}.new ${typeinfo}
            DEPENDS ${target} ${M_DUMP_DEPENDS} ${dir}/qmldir ${built_files}
            COMMENT "Type information of the QML module ${uri}"
            VERBATIM)
    endif()
    add_custom_target(${target}_typeinfo ALL DEPENDS ${typeinfo})

    install(TARGETS ${target} LIBRARY DESTINATION ${PTZ_INSTALL_QMLDIR}/${uri})
    install(FILES ${dir}/qmldir ${typeinfo} DESTINATION ${PTZ_INSTALL_QMLDIR}/${uri})
endfunction()
