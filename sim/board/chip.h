// The STM32F103ZE's on-chip peripherals, one row each: where the peripheral
// sits in the memory map, which RCC bits clock it and hold it in reset, which
// NVIC inputs its interrupt lines drive and which DMA channels its requests
// go to (RM0008: "Memory map", "RCC registers", the vector table of
// high-density devices, and the DMA1/DMA2 request tables).
//
// The board wires models from this table, gates their clocks and resets
// them from it, and names from it what no model serves ("USART3 at
// 0x40004800 is not modelled"). Adding a peripheral is a model plus a row
// here. The board's own parts (LEDs, buttons, panel, sensor, memories) are a
// separate list in board.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

enum class Bus : uint8_t { Core, Ahb, Apb1, Apb2 };

// One interrupt line of a peripheral: its name in the vector table (without
// "_IRQHandler"), its IRQ number (exception number - 16), and the role the
// model knows the line by ("" for a peripheral's only line, "UP", "CC",
// "EV", "ER", "CH3", ...; see Peripheral::irq_line).
struct IrqLine {
    std::string_view name;
    int irq;
    std::string_view role;
};

// One DMA request of a peripheral and the channel it is wired to.
struct DmaRequest {
    std::string_view name; // e.g. "TX", "RX", "UP", "CH1"
    int controller;        // 1 or 2
    int channel;           // 1..7 (DMA1), 1..5 (DMA2)
};

struct ChipPeripheral {
    std::string_view name;
    uint32_t base;
    uint32_t size;
    Bus bus;
    int clock_bit; // bit in RCC_AHBENR/APB1ENR/APB2ENR; -1: always clocked
    int reset_bit; // bit in RCC_APB1RSTR/APB2RSTR; -1: none
    std::span<const IrqLine> irqs;
    std::span<const DmaRequest> dma;
};

// Every peripheral of the high-density line, in address order.
std::span<const ChipPeripheral> chip_peripherals();

// The row whose register block holds `address`, if any.
const ChipPeripheral* chip_peripheral_at(uint32_t address);
const ChipPeripheral* chip_peripheral(std::string_view name);

// The interrupt line `irq` (0..59) as the vector table names it, e.g.
// "USART1" or "DMA1_Channel4"; empty for a number out of range.
std::string_view irq_name(int irq);
constexpr int kIrqLines = 60;

} // namespace sim
