# Lays out the fixed part of the installation root:
#   cmake -DROOT=<root> -DCOMMONS_LOGGING=<jar> -DFILES_DIR=<tree> -DSTAMP=<file> -P layoutroot.cmake
# FILES_DIR mirrors the root (java.options, log4j.properties, lib/boot/...).
# Files are written 0644 and folders 0755, whatever the umask: the module
# refuses option files and jar folders that others may write.
set(_dirperm OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_fileperm OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(d "" bin lib lib/boot lib/thirdparty logs)
    file(MAKE_DIRECTORY ${ROOT}/${d})
    file(CHMOD ${ROOT}/${d} DIRECTORY_PERMISSIONS ${_dirperm})
endforeach()
# A copy of the jar itself, not a link: the module checks what it loads.
file(REAL_PATH ${COMMONS_LOGGING} _cl)
file(COPY_FILE ${_cl} ${ROOT}/lib/thirdparty/commons-logging.jar ONLY_IF_DIFFERENT)
file(CHMOD ${ROOT}/lib/thirdparty/commons-logging.jar PERMISSIONS ${_fileperm})
file(GLOB_RECURSE _files RELATIVE ${FILES_DIR} ${FILES_DIR}/*)
foreach(f IN LISTS _files)
    get_filename_component(_d ${ROOT}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${_d})
    file(CHMOD ${_d} DIRECTORY_PERMISSIONS ${_dirperm})
    file(COPY_FILE ${FILES_DIR}/${f} ${ROOT}/${f} ONLY_IF_DIFFERENT)
    file(CHMOD ${ROOT}/${f} PERMISSIONS ${_fileperm})
endforeach()
file(TOUCH ${STAMP})
