// Board support: clocks and pins of the temperature sensor's I2C bus.
#include "stm3210e_eval.h"

extern "C" {

void LM75_LowLevel_Init(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_APB1PeriphClockCmd(LM75_I2C_CLK, ENABLE);
    RCC_APB2PeriphClockCmd(LM75_I2C_PORT_CLK, ENABLE);

    // SCL and SDA: I2C drives them open-drain and lets the pull-ups raise them.
    GPIO_InitStructure.GPIO_Pin = LM75_I2C_SCL_PIN;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_OD;
    GPIO_Init(LM75_I2C_PORT, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = LM75_I2C_SDA_PIN;
    GPIO_Init(LM75_I2C_PORT, &GPIO_InitStructure);

    // The sensor's open-drain alert output (SMBA); nothing reads it.
    GPIO_InitStructure.GPIO_Pin = LM75_I2C_SMBUSALERT_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(LM75_I2C_PORT, &GPIO_InitStructure);
}

} // extern "C"
