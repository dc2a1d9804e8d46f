list(APPEND OSSEL_PUBLIC_HEADERS
    model/davcollection.h
    model/davitem.h
    model/davurl.h
    model/error.h
    model/etagcache.h
    model/protocol.h
    model/protocolinfo.h
)
list(APPEND OSSEL_SOURCES
    model/davcollection.cpp
    model/davitem.cpp
    model/davlogging.cpp
    model/davurl.cpp
    model/error.cpp
    model/etagcache.cpp
    model/protocolinfo.cpp
)
