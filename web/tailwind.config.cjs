// Tailwind builds web/assets/tailwind.css from the classes the control panel
// page uses; scripts/assets runs it.
/** @type {import('tailwindcss').Config} */
module.exports = {
  // Paths are relative to this file, so the build works from any directory.
  content: { relative: true, files: ['./dashboard.html'] },
  // The page script sets data-appearance="dark" on <html> when dark applies
  // (followed from the system or chosen by the owner), so dark: utilities key
  // off that attribute instead of the media query.
  darkMode: ['selector', '[data-appearance="dark"]'],
  corePlugins: {
    // The page has its own element sheet (assets/dashboard.css); Tailwind's
    // reset would strip its buttons, inputs, lists and headings.
    // tailwind.input.css keeps the one part of the reset that utilities need.
    preflight: false,
  },
  theme: { extend: {} },
  plugins: [],
};
