list(APPEND OSSEL_PUBLIC_HEADERS
)
list(APPEND OSSEL_SOURCES
    dialects/davxml.cpp
    dialects/multistatus.cpp
    dialects/caldavprotocol.cpp
    dialects/collectioncreation.cpp
    dialects/collectionproperties.cpp
    dialects/carddavprotocol.cpp
    dialects/davprotocolbase.cpp
    dialects/davxmlhelpers.cpp
    dialects/dialectregistry.cpp
    dialects/groupdavprotocol.cpp
    dialects/protocolinfo_dialects.cpp
    dialects/requestdocument.cpp
    dialects/synccollection.cpp
    dialects/xmlcheck.cpp
    dialects/xmlquerybuilder.cpp
)
