// Exported bootloader operations: handle check, then one member of the link.
#include "api/Frame.h"

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_version(TAVIXLink* handle, uint8_t* major, uint8_t* minor) {
    TAVIX_FORWARD(handle, link->btldrReadVersion(major, minor));
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_erase_app(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->btldrEraseFlash());
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app(TAVIXLink* handle, uint8_t* record, unsigned int length) {
    TAVIX_FORWARD(handle, link->btldrProgramFlash(record, length));
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app_ascii(TAVIXLink* handle, char* record, unsigned int length) {
    TAVIX_FORWARD(handle, link->btldrProgramFlashAscii(record, length));
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_crc(TAVIXLink* handle, unsigned int value1, unsigned int value2,
                                                  unsigned short* crc) {
    TAVIX_FORWARD(handle, link->btldrReadCrc(value1, value2, crc));
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_jump_to_app(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->btldrJumpToApplication());
}

TAVIX_API int32_t TAVIX_CALL tavix_btldr_check_application(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                           uint8_t* field1, uint8_t* field2) {
    TAVIX_FORWARD(handle, link->btldrCheckApplication(flag1, flag2, field1, field2));
}

} // extern "C"
