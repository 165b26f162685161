StartupEvents.registry('fluid', function (e) {
  /* tar */ e.create('tar').noBucket()
  e.create('molten_tin', 'thick').displayName("Molten Tin").translationKey('fluid.pack.tin')
})
onEvent('block.registry', e => e.create('old_block').displayName('Old'))
