#pragma once

// Registration of the translators of values, arrays, attributes, directory
// names and access lists (ids 1000, 1030, 1001-1009, 1014), in the order the
// directory start registers them. Safe to call more than once: a registration
// again changes nothing but the list's length, so it runs once per process.
void registerValueTranslators();
