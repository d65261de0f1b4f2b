# One version for the whole project: project(VERSION) in the top CMakeLists.txt.
# Every program includes the generated "qel/version.h"; the DLL's version
# resource and the packages take the same values.
set(QEL_VENDOR "Brindlewick Controls")
set(QEL_PRODUCT_NAME "ZIRIZOD3")
set(QEL_DESCRIPTION "DF1 serial driver for SLC-class controllers")
set(QEL_COPYRIGHT "Copyright (C) 2026 ${QEL_VENDOR}")
# The name a host's loader finds the installed Linux library by.
set(QEL_DRIVER_SONAME "libzirizod3.so.${PROJECT_VERSION_MAJOR}")

set(QEL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${QEL_GENERATED_DIR}/qel/version.h @ONLY)
# Every target below the top folder sees it, whoever adds the target.
include_directories(${QEL_GENERATED_DIR})
