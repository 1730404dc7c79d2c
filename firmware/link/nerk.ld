/* Nerk image layout on the S3CEV40: one image in SDRAM at 0x0c100000.
 *
 * The boot monitor has set up the banks and the stacks and enters the image
 * at its first address, so main comes first. There is no start-up code: the
 * loader places the loadable part and zero-fills what follows it (.lcdbuffer
 * and .bss), so every global has to be constant-initialised.
 *
 *   _code_start .. _code_end   code, main first
 *   _data_start .. _data_end   constant data, initialised data, the frame
 *                              buffer (.lcdbuffer, not counted in _data_size),
 *                              zero-initialised data
 *   _image_end                 = _data_end, where the heap begins
 */
ENTRY(main)

SECTIONS
{
    . = 0x0c100000;
    _code_start = .;

    .text : {
        KEEP(*(.text.startup.main))
        KEEP(*(.text.main))
        *(.text.startup .text.startup.*)
        *(.text.unlikely .text.unlikely.*)
        *(.text.hot .text.hot.*)
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
    }

    _code_end = .;
    _data_start = .;

    .rodata : {
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        *(.ARM.extab* .gnu.linkonce.armextab.*)
        . = ALIGN(4);
    }

    .ARM.exidx : {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    }

    /* Static constructors have no one to run them here. */
    .init_array : {
        *(.preinit_array*)
        *(.init_array* .ctors*)
        *(.fini_array* .dtors*)
    }
    ASSERT(SIZEOF(.init_array) == 0, "static constructors found: every global must be constant-initialised")

    .data : ALIGN(4) {
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
    }

    .lcdbuffer (NOLOAD) : ALIGN(4) {
        *(.lcdbuffer .lcdbuffer.*)
        . = ALIGN(4);
    }
    /* The LCD controller's address counters cover bits 21..1 only. */
    ASSERT(SIZEOF(.lcdbuffer) == 0 || ADDR(.lcdbuffer) >> 22 == (ADDR(.lcdbuffer) + SIZEOF(.lcdbuffer) - 1) >> 22,
           "the frame buffer crosses a 4 MB boundary")

    .bss (NOLOAD) : ALIGN(4) {
        _bss_start = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        _bss_end = .;
    }

    _data_end = .;
    _image_end = .;
    /* The loader puts the first page background here. */
    ASSERT(_image_end <= 0x0c240000, "the image reaches into the page backgrounds")

    _code_size = _code_end - _code_start;
    _data_size = SIZEOF(.rodata) + SIZEOF(.ARM.exidx) + SIZEOF(.data) + SIZEOF(.bss);
    _total_size = _code_size + _data_size;

}
