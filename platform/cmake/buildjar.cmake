# Compiles one source root of the product's Java classes into a jar:
#   cmake -DJAVAC=... -DJAR=... -DSRC=<root> -DOTHER=<roots on the source path>
#         -DCLASSPATH=<jars> -DWORK=<class folder> -DOUT=<jar> -P buildjar.cmake
# Classes of the other roots are looked up from their sources but not emitted
# (-implicit:none), so each jar holds its own root's classes only.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB_RECURSE _srcs ${SRC}/*.java)
if(_srcs)
    set(_sourcepath ${SRC})
    foreach(o IN LISTS OTHER)
        string(APPEND _sourcepath ":${o}")
    endforeach()
    execute_process(
        COMMAND ${JAVAC} -nowarn -encoding UTF-8 --release 17 -implicit:none
            -sourcepath ${_sourcepath} -cp ${CLASSPATH} -d ${WORK} ${_srcs}
        RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "javac failed for ${SRC}")
    endif()
endif()
get_filename_component(_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
execute_process(COMMAND ${JAR} --create --file ${OUT}.tmp -C ${WORK} . RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "jar failed for ${OUT}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
