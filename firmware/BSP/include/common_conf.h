// Compile-time configuration of the drivers: every device is polled.
#ifndef COMMON_CONF_H
#define COMMON_CONF_H

#define POOLING 1
#define INTERRUPT 2
#define DMA 3

#define UART0_BAUD_RATE 115200
#define UART0_IO_METHOD POOLING
#define UART0_FIFO_SIZE 256

#define IIC_BAUD_RATE 250000

#define KEYPAD_IO_METHOD POOLING
#define KEYPAD_FIFO_SIZE 256

#define TS_IO_METHOD POOLING
#define TS_FIFO_SIZE 256

#define ADC_IO_METHOD POOLING
#define ADC_FIFO_SIZE 256

#endif
