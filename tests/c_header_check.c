/* Compiled as C: the host interface is usable by a host written in C. */
#include "filter_host.h"
#include "krn_stand_in.h"

int c_header_check(void);
int c_header_check(void) {
    BitmapDescriptor bitmap;
    FileInfoRecord info;
    bitmap.width = (int32_t)sizeof info;
    return bitmap.width > 0 ? FLT_SUCCESS : FLT_NO_MEMORY;
}
